#include "tools/standin/standin.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "agent/ollama.h"
#include "fakes/drive.h"
#include "json/json.h"
#include "net/context.h"

namespace halvex::standin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kModel = "halvex-standin:latest";

// One streamed line and the moment collect stored it; the pace test measures the gaps between
// these moments.
struct Line {
  std::string text;
  Clock::time_point at;
};

// Body of the chunk callback. It records the line at once and completes without suspending, so the
// timestamps follow arrival.
asio::awaitable<void> collect(std::vector<Line>* lines, std::string line) {
  lines->push_back({std::move(line), Clock::now()});
  co_return;
}

// The stand-in as the agent's own Ollama client sees it.
class StandinTest : public ::testing::Test {
 protected:
  // Port 0 lets the server pick a free port, which the client reads through Port(). gap is the
  // pause between tokens, 1 ms unless a subclass asks for more.
  explicit StandinTest(std::chrono::milliseconds gap = 1ms) {
    Options o;
    o.port = 0;
    o.tokenGap = gap;
    server.emplace(ioc.get_executor(), o, [this](std::string_view s) { served += s; });
    client.emplace(ioc.get_executor(), "127.0.0.1", server->Port());
  }

  template <class T>
  std::optional<T> drive(asio::awaitable<T> a, std::chrono::milliseconds limit = 10s) {
    // The callers treat an empty result as a request that did not finish within the limit.
    return fakes::Drive(ioc, std::move(a), limit);
  }

  struct Outcome {
    agent::ollamaClient::RunResult res;
    std::vector<Line> lines;
  };

  Outcome run(std::string op, std::string payload) {
    Outcome out;
    proto::Req req;
    req.T = "req";
    req.ID = "r1";
    req.Op = std::move(op);
    req.Payload = std::move(payload);
    // The callback holds a pointer into out, which outlives the request because drive runs it to
    // completion before run returns.
    std::vector<Line>* lines = &out.lines;
    agent::ollamaClient::ChunkFn onChunk = [lines](std::string line, bool) {
      return collect(lines, std::move(line));
    };
    auto res = drive(client->run(root->Child(), onChunk, req));
    EXPECT_TRUE(res) << "the request did not finish";
    if (res) out.res = std::move(*res);
    return out;
  }

  asio::io_context ioc;
  // The root context for requests; each run uses a child of it.
  net::ContextPtr root = net::Context::Background(ioc.get_executor());
  std::string served;
  std::optional<Server> server;
  std::optional<agent::ollamaClient> client;
};

TEST_F(StandinTest, ListsOneModelThatTheAgentCanAnnounce) {
  auto models = drive(client->listModels(root));
  ASSERT_TRUE(models && models->ok()) << (models ? models->error().text : "hung");
  EXPECT_EQ(**models, std::vector<std::string>{kModel});
  EXPECT_NE(served.find("stand-in: GET /api/tags"), std::string::npos) << served;
}

TEST_F(StandinTest, StreamsCannedAnswersInOllamasShapesWithUsage) {
  client->setModels(agent::toSet({kModel}));
  struct Case {
    std::string op, payload;
    std::vector<std::string> textPath;  // where each line carries its text
  };
  const Case kCases[] = {
      {"chat",
       R"({"model":"halvex-standin:latest","messages":[{"role":"system","content":"be brief"},)"
       R"({"role":"user","content":"why is the sky blue?"}]})",
       {"message", "content"}},
      {"generate",
       R"({"model":"halvex-standin:latest","prompt":"why is the sky blue?","stream":true})",
       {"response"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.op);
    Outcome o = run(c.op, c.payload);
    ASSERT_FALSE(o.res.err) << o.res.err->text;
    // At least ten lines, so the answer really arrives token by token.
    ASSERT_GE(o.lines.size(), 10u);
    std::string text;
    std::int64_t tokenLines = 0;
    for (std::size_t i = 0; i < o.lines.size(); ++i) {
      auto v = json::Parse(o.lines[i].text);
      ASSERT_TRUE(v && v->type == json::Type::object) << o.lines[i].text;
      const json::Value* t = &*v;
      // Follows textPath one key at a time, for example message and then content for chat.
      for (const auto& step : c.textPath) {
        t = t->Find(step);
        ASSERT_NE(t, nullptr) << o.lines[i].text;
      }
      ASSERT_EQ(t->type, json::Type::string);
      text += t->str;
      ASSERT_NE(v->Find("created_at"), nullptr);
      EXPECT_EQ(v->Find("model")->str, kModel);
      const bool done = v->Find("done")->boolean;
      // Exactly one line, the last one, has done set to true; every other line is counted as a
      // token.
      EXPECT_EQ(done, i + 1 == o.lines.size()) << "only the last line is done";
      if (!done) ++tokenLines;
    }
    EXPECT_NE(text.find("stand-in for Ollama"), std::string::npos) << text;
    EXPECT_NE(text.find("\"why is the sky blue?\""), std::string::npos)
        << "the prompt is quoted back: " << text;
    // The system message must not show up in the answer; only the user's text is quoted.
    EXPECT_EQ(text.find("be brief"), std::string::npos) << "only the user's message is the prompt";
    // The client's eval token count must equal the number of lines before the final one.
    EXPECT_EQ(o.res.usage.EvalTokens, tokenLines);
    EXPECT_GT(o.res.usage.PromptTokens, 0);
    EXPECT_GT(o.res.usage.EvalDurationNs, 0);
    EXPECT_GE(o.res.usage.TotalDurationNs, o.res.usage.EvalDurationNs);
  }
}

TEST_F(StandinTest, EmbeddingsAndUnstreamedAnswersComeWhole) {
  // Allows the tagged and the untagged model name, plus a model the server does not have.
  client->setModels(agent::toSet({kModel, "halvex-standin", "other:latest"}));
  Outcome e = run("embeddings", R"({"model":"halvex-standin:latest","prompt":"vectors"})");
  ASSERT_FALSE(e.res.err);
  ASSERT_EQ(e.lines.size(), 1u);
  auto v = json::Parse(e.lines[0].text);
  ASSERT_TRUE(v);
  ASSERT_NE(v->Find("embedding"), nullptr);
  EXPECT_EQ(v->Find("embedding")->items.size(), 32u);
  EXPECT_NE(v->Find("note")->str.find("stand-in"), std::string::npos);
  Outcome again = run("embeddings", R"({"model":"halvex-standin:latest","prompt":"vectors"})");
  ASSERT_EQ(again.lines.size(), 1u);
  // The same prompt must give a byte-identical line.
  EXPECT_EQ(again.lines[0].text, e.lines[0].text) << "the same text gets the same vector";

  // With stream set to false the whole answer comes as one line, and the untagged model name is
  // accepted.
  Outcome whole = run("generate", R"({"model":"halvex-standin","prompt":"hi","stream":false})");
  ASSERT_FALSE(whole.res.err) << whole.res.err->text;
  ASSERT_EQ(whole.lines.size(), 1u);
  EXPECT_NE(whole.lines[0].text.find("stand-in for Ollama"), std::string::npos);
  EXPECT_GT(whole.res.usage.EvalTokens, 10);

  // A model the agent allows but the stand-in does not have: Ollama's 404, which the agent reports.
  Outcome missing = run("chat", R"({"model":"other:latest","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(missing.res.err);
  EXPECT_EQ(missing.res.code, "ollama_error");
  EXPECT_NE(missing.res.err->text.find("404"), std::string::npos) << missing.res.err->text;
  EXPECT_NE(served.find("404 model \"other:latest\" not found"), std::string::npos) << served;
}

class StandinPaceTest : public StandinTest {
 protected:
  // A 15 ms gap between tokens, long enough to measure against the clock.
  StandinPaceTest() : StandinTest(15ms) {}
};

TEST_F(StandinPaceTest, TokensArriveAtTheConfiguredPace) {
  client->setModels(agent::toSet({kModel}));
  Outcome o = run("generate", R"({"model":"halvex-standin:latest","prompt":"p"})");
  ASSERT_FALSE(o.res.err);
  ASSERT_GE(o.lines.size(), 20u);
  // The spread runs from the first line to the last token line, leaving out the final done line. n
  // lines hold n-2 gaps up to that point, so 22 lines must span at least 20 × 15 ms = 300 ms.
  const auto spread = o.lines[o.lines.size() - 2].at - o.lines.front().at;
  EXPECT_GE(spread, (o.lines.size() - 2) * 15ms) << "tokens are not streamed at the model's pace";
  // The reported eval duration must cover at least one gap fewer than the number of tokens.
  EXPECT_GE(o.res.usage.EvalDurationNs,
            std::chrono::nanoseconds((o.res.usage.EvalTokens - 1) * 15ms).count());
}

TEST(StandinAnswer, SaysWhatItIsAndKeepsThePromptOnOneShortLine) {
  struct Case {
    std::string name, prompt, quoted;
  };
  // 100 characters, longer than the 60 that are kept.
  const std::string longPrompt(100, 'x');
  // Tabs and line feeds become spaces, and prompts longer than 60 bytes are cut with "...". A cut
  // that would split a multi-byte character moves back before it: 59 y's followed by a character
  // that would be split at byte 60 keep only the 59 y's.
  const Case kCases[] = {
      {"plain", "hello", "\"hello\""},
      {"line feeds", "a\nb\tc", "\"a b c\""},
      {"long", longPrompt, "\"" + std::string(60, 'x') + "...\""},
      {"cut inside a character", std::string(59, 'y') + "\xC3\xA9" + "zz",
       "\"" + std::string(59, 'y') + "...\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const auto& t : AnswerTokens(c.prompt)) text += t;
    // Only the first 20 characters of kNotice are searched for.
    EXPECT_NE(text.find(std::string(kNotice.substr(0, 20))), std::string::npos) << text;
    EXPECT_NE(text.find("not a language model"), std::string::npos);
    EXPECT_NE(text.find(c.quoted), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace halvex::standin
