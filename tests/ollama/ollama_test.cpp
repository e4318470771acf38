/*
 * Tests the model-server client in two layers: the pure helpers (LineBuffer splitting and growth,
 * blank-line detection, usage read from a done line, model-name extraction, the model set), then
 * listModels and run against a FakeOllama server on the loopback. The OllamaTest fixture owns one
 * io_context that drives both the client and the fake, and drive and settle run that loop on the
 * test thread until a coroutine ends or a predicate holds. Each test scripts the server's answer
 * with setHandler (framing, pauses, holds, resets). It then checks the recorded requests, the
 * chunks the callback received, the result code and error text, and that no connection stays open.
 */
#include "agent/ollama.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "fakes/drive.h"
#include "fakes/fake_ollama.h"

namespace halvex::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeOllama;
using Framing = FakeOllama::Framing;
using Reply = FakeOllama::Reply;
using Request = FakeOllama::Request;

// In the set the fixture constructor installs and named by kPayload, so run("chat", kPayload)
// passes the model check and reaches the fake.
constexpr const char* kModel = "llama3.2:latest";
constexpr const char* kPayload = R"({"model":"llama3.2:latest","messages":[{"role":"user","content":"hi"}]})";

// Builds an expected Usage from its four counts in argument order: prompt tokens, eval tokens,
// total duration, eval duration.
proto::Usage usage(std::int64_t prompt, std::int64_t eval, std::int64_t total, std::int64_t evalDur) {
  proto::Usage u;
  u.PromptTokens = prompt;
  u.EvalTokens = eval;
  u.TotalDurationNs = total;
  u.EvalDurationNs = evalDur;
  return u;
}

class OllamaTest : public ::testing::Test {
 protected:
  // Every test starts with these two names allowed; a request naming any other model is refused
  // with kModelUnavailable before any connection is made.
  OllamaTest() { client.setModels(toSet({kModel, "nomic-embed-text:latest"})); }

  // Runs the loop until the coroutine completes or `limit` passes; empty when it did not finish.
  template <class T>
  std::optional<T> drive(asio::awaitable<T> a, std::chrono::milliseconds limit = 10s) {
    return fakes::Drive(ioc, std::move(a), limit);
  }

  // Runs the loop until pred holds or `limit` passes.
  bool settle(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    return fakes::Settle(ioc, pred, limit);
  }

  // res is what run returned; chunks holds the lines in the order the callback got them.
  struct Outcome {
    ollamaClient::RunResult res;
    std::vector<std::string> chunks;
  };

  std::optional<Outcome> run(std::string op, std::string payload, net::ContextPtr ctx = nullptr,
                             std::chrono::nanoseconds perChunk = {}) {
    // Defaulting to a child of root means a request that cancels or times out its own context
    // never ends root, which several tests check through root->Done().
    if (!ctx) ctx = root->Child();
    Outcome out;
    proto::Req req;
    // T and ID are fixed; the tests only vary the op and the payload.
    req.T = "req";
    req.ID = "r1";
    req.Op = std::move(op);
    req.Payload = std::move(payload);
    auto onChunk = [&out, perChunk](std::string line, bool) -> asio::awaitable<void> {
      out.chunks.push_back(std::move(line));
      // A nonzero perChunk makes each callback wait that long on a timer, so the client's reading
      // sits behind a slow relay.
      if (perChunk > perChunk.zero()) {
        asio::steady_timer t(co_await asio::this_coro::executor, perChunk);
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    auto res = drive(client.run(ctx, onChunk, req));
    // nullopt means run did not finish within drive's limit; callers ASSERT on it.
    if (!res) return std::nullopt;
    out.res = std::move(*res);
    return out;
  }

  void cancelAfter(net::ContextPtr ctx, std::chrono::milliseconds d) {
    auto t = std::make_shared<asio::steady_timer>(ioc, d);
    // The handler holds its own copy of t, keeping the timer alive until it fires. It ignores the
    // error code, so any completion cancels ctx.
    t->async_wait([t, ctx](boost::system::error_code) { ctx->Cancel(); });
  }

  std::uint16_t closedPort() {
    // Port 0 makes the system pick a free port, and the acceptor closes when this returns, so a
    // connect to that port is expected to be refused.
    asio::ip::tcp::acceptor a(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }

  // Members start in declaration order: ioc must come first because fake and client take its
  // executor, and fake must come before client because the client is built with fake.port().
  asio::io_context ioc;
  FakeOllama fake{ioc.get_executor()};
  ollamaClient client{ioc.get_executor(), "127.0.0.1", fake.port()};
  // A background context that tests derive per-request contexts from through Child and
  // WithTimeout.
  net::ContextPtr root = net::Context::Background(ioc.get_executor());
};

// ---- pieces of the relay, without a network ----

// Feeds the pieces through a LineBuffer as reads would, then ends the stream.
std::vector<std::string> splitStream(const std::vector<std::string>& pieces) {
  // Imitates the client's read loop: each piece is copied into whatever room Space offers,
  // committed, and every complete line drained at once. Empty room means a line cannot fit,
  // reported as "<too long>". At the end Rest yields the unterminated tail; for {"a\nb"}, Next
  // gives "a" after the commit and Rest gives "b".
  LineBuffer b;
  std::vector<std::string> lines;
  for (const auto& piece : pieces) {
    std::size_t off = 0;
    while (off < piece.size()) {
      auto room = b.Space();
      if (room.empty()) return {"<too long>"};
      const std::size_t n = std::min(room.size(), piece.size() - off);
      std::memcpy(room.data(), piece.data() + off, n);
      b.Commit(n);
      off += n;
      while (auto line = b.Next()) lines.emplace_back(*line);
    }
  }
  if (auto line = b.Rest()) lines.emplace_back(*line);
  return lines;
}

TEST(LineBuffer, SplitsLinesAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  // Only one carriage return directly before a line feed is dropped, even when the two arrive in
  // separate reads, so "a\r\r\n" keeps one. A carriage return inside a line stays, and a last line
  // ending in one loses it through Rest.
  const Case cases[] = {
      {"one per read", {"a\n", "b\n"}, {"a", "b"}},
      {"several in one read", {"a\nb\nc\n"}, {"a", "b", "c"}},
      {"line split over reads", {"{\"a\":", "1}\n{\"b", "\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"last line without line feed", {"a\nb"}, {"a", "b"}},
      {"carriage return before line feed dropped", {"a\r\n", "b\r", "\n"}, {"a", "b"}},
      {"only one carriage return dropped", {"a\r\r\n"}, {"a\r"}},
      {"carriage return inside kept", {"a\rb\n"}, {"a\rb"}},
      {"last line loses its carriage return", {"a\nb\r"}, {"a", "b"}},
      {"empty lines are lines", {"\n\n"}, {"", ""}},
      {"nothing", {}, {}},
      {"nothing after the last line feed", {"a\n"}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitStream(c.pieces), c.lines);
  }
}

TEST(LineBuffer, GrowsByDoublingToFourMiB) {
  LineBuffer b;
  auto fill = [&](std::size_t n, char c) {
    while (n > 0) {
      auto room = b.Space();
      ASSERT_FALSE(room.empty());
      // Commits in steps no larger than the room offered; an ASSERT here returns only from the
      // lambda.
      const std::size_t k = std::min(n, room.size());
      std::memset(room.data(), c, k);
      b.Commit(k);
      n -= k;
    }
  };
  // A line that fits with its line feed does not grow the buffer.
  fill(LineBuffer::kInitial - 1, 'a');
  fill(1, '\n');
  ASSERT_TRUE(b.Next());
  EXPECT_EQ(b.Capacity(), LineBuffer::kInitial);
  // kInitial bytes plus the line feed are one more than fit, so the buffer grows once, doubling to
  // 2 * kInitial.
  fill(LineBuffer::kInitial, 'b');
  fill(1, '\n');
  auto line = b.Next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), LineBuffer::kInitial);
  EXPECT_EQ(b.Capacity(), 2 * LineBuffer::kInitial);

  // The longest line that fits: 4 MiB with its line feed.
  fill(LineBuffer::kMax - 1, 'c');
  EXPECT_EQ(b.Capacity(), LineBuffer::kMax);
  fill(1, '\n');
  line = b.Next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), LineBuffer::kMax - 1);
  EXPECT_EQ(line->find_first_not_of('c'), std::string_view::npos);

  // One byte more leaves no room to find its end.
  fill(LineBuffer::kMax, 'd');
  EXPECT_FALSE(b.Next());
  EXPECT_TRUE(b.Space().empty());
  // At the end of the stream it is still the last line.
  line = b.Rest();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), LineBuffer::kMax);
}

TEST(BlankLine, AsciiAndUnicodeSpacesOnly) {
  struct Case {
    const char* name;
    std::string line;
    bool blank;
  };
  // Blank means only ASCII white space or the Unicode spaces named in the cases, in UTF-8. A
  // truncated or invalid sequence, a zero-width character, the byte order mark, NUL or any other
  // text makes the line non-blank.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii white space", " \t\v\f\r ", true},
      {"next line U+0085", "\xC2\x85", true},
      {"no-break space U+00A0", " \xC2\xA0 ", true},
      {"ogham space mark U+1680", "\xE1\x9A\x80", true},
      {"en quad U+2000", "\xE2\x80\x80", true},
      {"hair space U+200A", "\xE2\x80\x8A", true},
      {"line separator U+2028", "\xE2\x80\xA8", true},
      {"paragraph separator U+2029", "\xE2\x80\xA9", true},
      {"narrow no-break space U+202F", "\xE2\x80\xAF", true},
      {"medium mathematical space U+205F", "\xE2\x81\x9F", true},
      {"ideographic space U+3000", "\xE3\x80\x80", true},
      {"zero width space U+200B is not a space", "\xE2\x80\x8B", false},
      {"byte order mark is not a space", "\xEF\xBB\xBF", false},
      {"truncated sequence", " \xE2\x80", false},
      {"invalid byte", "\xA0", false},
      {"text", "  x ", false},
      {"padded object", " {} ", false},
      {"nul", std::string(1, '\0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isBlankLine(c.line), c.blank);
  }
}

TEST(UsageLine, OnlyCompleteWellTypedDoneLinesCount) {
  // Starting from all -1 lets the test tell an untouched result from zeros: when usageFromLine
  // returns false, got must still equal before, so a rejected line leaves nothing half-written.
  const proto::Usage before = usage(-1, -1, -1, -1);
  struct Case {
    const char* name;
    std::string line;
    std::optional<proto::Usage> want;  // none: the line does not count
  };
  // A line counts only when it is one top-level object, white space around it allowed, with done
  // as boolean true (last duplicate wins, keys matched without case). Each count must be a JSON
  // integer that fits in 64 bits, so 9223372036854775807 is accepted and one more is refused;
  // missing or null members count as 0.
  const Case cases[] = {
      {"ollama chat final line", FakeOllama::DoneLine(kModel, 26, 282, 4883583458, 4535599000),
       usage(26, 282, 4883583458, 4535599000)},
      {"ollama generate final line", FakeOllama::DoneLine(kModel, 7, 9, 100, 50, false),
       usage(7, 9, 100, 50)},
      {"intermediate line", FakeOllama::ChatLine(kModel, "true"), std::nullopt},
      {"missing members count as 0", R"({"done":true,"eval_count":5})", usage(0, 5, 0, 0)},
      {"null members count as 0", R"({"done":true,"eval_count":null,"prompt_eval_count":3})",
       usage(3, 0, 0, 0)},
      {"white space around", " \t{\"done\" : true , \"eval_count\" : 4 }  ", usage(0, 4, 0, 0)},
      {"keys matched without case", R"({"Done":true,"EVAL_COUNT":8})", usage(0, 8, 0, 0)},
      {"last duplicate wins", R"({"done":true,"done":false})", std::nullopt},
      {"done false", R"({"done":false,"eval_count":5})", std::nullopt},
      {"done as a string", R"({"done":"true","eval_count":5})", std::nullopt},
      {"done null", R"({"done":null,"eval_count":5,"x":true})", std::nullopt},
      {"count as a string", R"({"done":true,"eval_count":"5"})", std::nullopt},
      {"count with a fraction", R"({"done":true,"prompt_eval_count":1.5})", std::nullopt},
      {"count with an exponent", R"({"done":true,"total_duration":1e9})", std::nullopt},
      {"count beyond 64 bits", R"({"done":true,"eval_duration":9223372036854775808})", std::nullopt},
      {"largest count", R"({"done":true,"eval_duration":9223372036854775807})",
       usage(0, 0, 0, 9223372036854775807)},
      {"done only inside a nested object", R"({"message":{"done":true},"eval_count":5})", std::nullopt},
      {"an array", R"([{"done":true}])", std::nullopt},
      {"not JSON", "done: true", std::nullopt},
      {"garbage after the object", R"({"done":true} x)", std::nullopt},
      {"two objects", R"({"done":true}{"done":true})", std::nullopt},
      {"bare literal", "true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Usage got = before;
    EXPECT_EQ(usageFromLine(c.line, got), c.want.has_value());
    EXPECT_EQ(got, c.want.value_or(before));
  }
}

TEST(ModelName, StringMemberModelOrEmpty) {
  struct Case {
    const char* payload;
    const char* want;
  };
  // The result is the string value of the top-level model key, matched without case and with the
  // last duplicate winning, JSON escapes decoded. Any other value type, a non-object, malformed
  // JSON or anything after the object gives an empty name.
  const Case cases[] = {
      {R"({"model":"llama3.2:latest","stream":true})", "llama3.2:latest"},
      {" \n{ \"model\" : \"a b\" }\n", "a b"},
      {R"({"Model":"upper"})", "upper"},
      {R"({"model":"first","model":"second"})", "second"},
      {R"({"model":"a\u00e9\"b"})", "a\xC3\xA9\"b"},
      {R"({"model":5})", ""},
      {R"({"model":null})", ""},
      {R"({"model":["x"]})", ""},
      {R"({"models":"x"})", ""},
      {R"(["model","x"])", ""},
      {R"("llama3.2:latest")", ""},
      {R"({"model":"x")", ""},
      {R"({"model":"x"} {})", ""},
      {"", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(modelName(c.payload), c.want);
  }
}

TEST(ModelSet, EachNameOnceAndReplacedWhole) {
  // Duplicates collapse to one entry and the empty name is kept as a name.
  auto set = toSet({"a", "b", "a", "", ""});
  EXPECT_EQ(*set, (ModelSet{"a", "b", ""}));

  asio::io_context ioc;
  ollamaClient client(ioc.get_executor());
  // A new client's set is never null: it starts as an empty set.
  ASSERT_TRUE(client.models());
  EXPECT_TRUE(client.models()->empty());
  client.setModels(toSet({"old"}));
  // held keeps the old set alive and unchanged after the swap, so setModels replaces the whole set
  // rather than editing it.
  auto held = client.models();
  client.setModels(toSet({"new1", "new2"}));
  EXPECT_EQ(*held, ModelSet{"old"});
  EXPECT_EQ(*client.models(), (ModelSet{"new1", "new2"}));
  // Setting null reads back as an empty set, not a null pointer.
  client.setModels(nullptr);
  EXPECT_TRUE(client.models()->empty());
}

// ---- listing the models ----

TEST_F(OllamaTest, ListModelsSendsGetAndKeepsOrderDuplicatesAndEmptyNames) {
  // The duplicate and the empty name must come back as sent, in order: listModels does not dedupe
  // or filter.
  const std::vector<std::string> names = {"llama3.2:latest", "", "qwen2:7b", "llama3.2:latest"};
  fake.setHandler(FakeOllama::Tags(names));
  auto got = drive(client.listModels(root));
  ASSERT_TRUE(got) << "listModels did not finish";
  ASSERT_TRUE(got->ok()) << got->error().text;
  EXPECT_EQ(got->value(), names);

  ASSERT_EQ(fake.requestCount(), 1u);
  const Request r = fake.requests()[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/tags");
  EXPECT_EQ(r.body, "");
  // The Host header carries the port as well as the address.
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
  // The connection is released once the list is read.
  EXPECT_TRUE(settle([&] { return fake.openConnections() == 0; }));
}

TEST_F(OllamaTest, ListModelsDecodesTheBodyWhateverTheStatus) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::vector<std::string>> want;  // none: an error
  };
  // none is an empty list, meaning success with no names, unlike nullopt, which means an error.
  const std::vector<std::string> none;
  // The body is decoded whatever the status, so a 500 carrying a JSON object succeeds with no
  // names while a 404 with plain text fails. A null element yields an empty name, and reading
  // stops at the end of the first JSON value, so trailing garbage is accepted here, unlike in
  // usageFromLine.
  const Case cases[] = {
      {"500 with an error object", 500, R"({"error":"something went wrong"})", none},
      {"404 text", 404, "404 page not found", std::nullopt},
      {"no models member", 200, "{}", none},
      {"models null", 200, R"({"models":null})", none},
      {"models empty", 200, R"({"models":[]})", none},
      {"top-level null", 200, "null", none},
      {"keys without case", 200, R"({"MODELS":[{"Name":"a"}]})", std::vector<std::string>{"a"}},
      {"null element is an empty name", 200, R"({"models":[null,{"name":"b"}]})",
       std::vector<std::string>{"", "b"}},
      {"element without name", 200, R"({"models":[{"model":"x"}]})", std::vector<std::string>{""}},
      {"anything after the value is not read", 200, R"({"models":[{"name":"a"}]} trailing {garbage)",
       std::vector<std::string>{"a"}},
      {"models not an array", 200, R"({"models":{"name":"a"}})", std::nullopt},
      {"element not an object", 200, R"({"models":["a"]})", std::nullopt},
      {"name not a string", 200, R"({"models":[{"name":5}]})", std::nullopt},
      {"top-level array", 200, R"([{"name":"a"}])", std::nullopt},
      {"truncated JSON", 200, R"({"models":[{"name":"a"})", std::nullopt},
      {"empty body", 200, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setHandler(FakeOllama::Answer(c.status, c.body));
    auto got = drive(client.listModels(root));
    ASSERT_TRUE(got) << "listModels did not finish";
    ASSERT_EQ(got->ok(), c.want.has_value()) << (got->ok() ? "" : got->error().text);
    if (c.want) {
      EXPECT_EQ(got->value(), *c.want);
    } else {
      // Every failure carries the "ollama tags: " prefix.
      EXPECT_TRUE(got->error().text.starts_with("ollama tags: ")) << got->error().text;
    }
  }
  EXPECT_TRUE(settle([&] { return fake.openConnections() == 0; }));
}

TEST_F(OllamaTest, ListModelsStopsReadingOnceTheValueIsComplete) {
  // The answer promises more than it sends and then stays silent: the names are all there already.
  fake.setHandler([](const Request&, Reply& r) -> asio::awaitable<void> {
    const std::string part = R"({"models":[{"name":"a"},{"name":"b"}]})";
    // The Content-Length promises 100 bytes more than are sent, and Hold keeps the connection
    // silent.
    if (!co_await r.Start(200, Framing::length, part.size() + 100, "application/json")) co_return;
    if (!co_await r.Send(part)) co_return;
    co_await r.Hold();
  });
  client.listLimit = 5s;
  const auto started = std::chrono::steady_clock::now();
  auto got = drive(client.listModels(root));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->ok()) << got->error().text;
  EXPECT_EQ(got->value(), (std::vector<std::string>{"a", "b"}));
  // Returning well under the 5 second limit shows the client stops reading once the JSON value is
  // complete, instead of waiting for the promised length.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(settle([&] { return fake.openConnections() == 0; }));
}

TEST_F(OllamaTest, ListModelsIsBoundedIncludingTheBody) {
  struct Case {
    const char* name;
    FakeOllama::Handler handler;
  };
  const Case cases[] = {
      {"no answer", [](const Request&, Reply& r) -> asio::awaitable<void> { co_await r.Hold(); }},
      {"body stalls",
       [](const Request&, Reply& r) -> asio::awaitable<void> {
         if (!co_await r.Start(200, Framing::chunked, 0, "application/json")) co_return;
         if (!co_await r.Send(R"({"models":[{"name":"a"},)")) co_return;
         co_await r.Hold();
       }},
  };
  // listLimit bounds the whole call, body included: both the silent server and the stalled chunked
  // body must end with a deadline error close to 150 ms.
  client.listLimit = 150ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setHandler(c.handler);
    const auto started = std::chrono::steady_clock::now();
    auto got = drive(client.listModels(root));
    ASSERT_TRUE(got) << "listModels did not finish";
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().text, "ollama tags: context deadline exceeded");
    // 140 ms leaves a little slack below the 150 ms limit for timer rounding.
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(settle([&] { return fake.openConnections() == 0; }));
  }
  // The deadline belongs to each call's own context; root never ends.
  EXPECT_FALSE(root->Done());
}

TEST_F(OllamaTest, ListModelsReportsTransportErrors) {
  // A client aimed at a closed port reports the refusal with the tags prefix.
  ollamaClient nowhere(ioc.get_executor(), "127.0.0.1", closedPort());
  auto got = drive(nowhere.listModels(root));
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().text, "ollama tags: Connection refused");

  auto session = root->Child();
  // A session cancelled before the call fails at once, and the fake never sees a connection.
  session->Cancel();
  got = drive(client.listModels(session));
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().text, "ollama tags: context canceled");
  EXPECT_EQ(fake.connectionsAccepted(), 0u);
}

// ---- refusing a request ----

TEST_F(OllamaTest, OpNotInTheTableIsRefusedBeforeTheModel) {
  // The op table is matched exactly and with case, so altered spellings, trailing spaces, unlisted
  // ops and raw paths are all refused. Pairing each with a good payload, an empty object and
  // non-JSON shows the op check comes before any look at the payload.
  const char* ops[] = {"Chat", "CHAT", "chat ", "", "show", "pull", "embed", "/api/chat"};
  for (const char* op : ops) {
    for (const char* payload : {kPayload, "{}", "not json"}) {
      SCOPED_TRACE(std::string(op) + " / " + payload);
      auto out = run(op, payload);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->res.code, proto::kOpDenied);
      ASSERT_TRUE(out->res.err);
      // Quote renders the op inside the message, so even the empty op appears as a quoted string.
      EXPECT_EQ(out->res.err->text, "op " + Quote(op) + " not allowed");
      EXPECT_TRUE(out->chunks.empty());
    }
  }
  // Refusal happens before any connection.
  EXPECT_EQ(fake.connectionsAccepted(), 0u);
}

TEST_F(OllamaTest, ModelMustBeNamedAndInTheSet) {
  struct Case {
    const char* payload;
    const char* message;
  };
  // The name must match a set entry exactly: case, a missing tag or a trailing space all fail. The
  // message renders the name through Quote, escapes included. A missing, empty, non-string or
  // unparsable model reads as the empty name.
  const Case cases[] = {
      {R"({"model":"Llama3.2:latest"})", R"(model "Llama3.2:latest" unavailable)"},
      {R"({"model":"llama3.2"})", R"(model "llama3.2" unavailable)"},
      {R"({"model":"llama3.2:latest "})", R"(model "llama3.2:latest " unavailable)"},
      {R"({"model":"qwen2:7b","messages":[]})", R"(model "qwen2:7b" unavailable)"},
      {R"({"model":"a\"b\\c\n\u0001"})", R"(model "a\"b\\c\n\x01" unavailable)"},
      {R"({"messages":[]})", R"(model "" unavailable)"},
      {R"({"model":""})", R"(model "" unavailable)"},
      {R"({"model":5})", R"(model "" unavailable)"},
      {R"({"model":"llama3.2:latest")", R"(model "" unavailable)"},
      {"llama3.2:latest", R"(model "" unavailable)"},
      {"", R"(model "" unavailable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto out = run("chat", c.payload);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->res.code, proto::kModelUnavailable);
    ASSERT_TRUE(out->res.err);
    EXPECT_EQ(out->res.err->text, c.message);
  }
  // A session that listed nothing serves nothing.
  client.setModels(toSet({}));
  auto out = run("chat", kPayload);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->res.code, proto::kModelUnavailable);
  EXPECT_EQ(fake.connectionsAccepted(), 0u);
}

// ---- the request Ollama receives ----

TEST_F(OllamaTest, PostsThePayloadByteForByteToTheOpsPath) {
  struct Case {
    const char* op;
    const char* path;
    std::string payload;
  };
  // The payload must arrive byte for byte: white space, JSON escapes, raw UTF-8, the number 1.50
  // and key order are all kept. The upper-case MODEL key still passes the model check, because
  // modelName matches keys without case. Each op maps to its own path.
  const Case cases[] = {
      {"chat", "/api/chat",
       "{ \"model\" : \"llama3.2:latest\",\n  \"messages\": "
       "[{\"role\":\"user\",\"content\":\"<b>&\\u00e9\xC3\xA9\"}],"
       "\t\"stream\": true }"},
      {"generate", "/api/generate", R"({"prompt":"why?","MODEL":"llama3.2:latest","options":{"seed":1.50}})"},
      {"embeddings", "/api/embeddings", R"({"model":"nomic-embed-text:latest","prompt":"x"}   )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    fake.setHandler(FakeOllama::Stream({R"({"done":true})"}));
    const std::size_t before = fake.requestCount();
    auto out = run(c.op, c.payload);
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->res.err) << out->res.err->text;
    ASSERT_EQ(fake.requestCount(), before + 1);
    const Request r = fake.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.path);
    EXPECT_EQ(r.body, c.payload);
    // Content-Type is ours; Host and Content-Length belong to HTTP/1.1 itself. Nothing else is sent.
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // The length is the payload's byte size, unchanged.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.payload.size()));
    EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
    // Exactly three headers: Content-Type, Content-Length and Host.
    EXPECT_EQ(r.headers.size(), 3u);
  }
}

// ---- relaying the answer ----

FakeOllama::Handler pieces(std::vector<std::string> parts, Framing framing = Framing::chunked,
                           std::chrono::milliseconds gap = 5ms) {
  // The part sizes are summed so a length-framed answer can announce its total up front. After
  // each part the handler pauses for gap, and Finish ends the body the way the framing needs.
  return [parts = std::move(parts), framing, gap](const Request&, Reply& r) -> asio::awaitable<void> {
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    if (!co_await r.Start(200, framing, total)) co_return;
    for (const auto& p : parts) {
      if (!co_await r.Send(p)) co_return;
      if (!co_await r.Pause(gap)) co_return;
    }
    co_await r.Finish();
  };
}

TEST_F(OllamaTest, RelaysEveryNonBlankLineAndTakesUsageFromTheLastDoneLine) {
  const std::string c1 = FakeOllama::ChatLine(kModel, "Hel"), c2 = FakeOllama::ChatLine(kModel, "lo");
  const std::string done = FakeOllama::DoneLine(kModel, 26, 282, 4883583458, 4535599000);
  const std::string g1 = FakeOllama::GenerateLine(kModel, "The sky");
  const std::string gdone =
      R"({"model":"llama3.2:latest","created_at":"2024-05-01T10:00:01Z","response":"","done":true,)"
      R"("done_reason":"stop","context":[1,2,3],"total_duration":10706818083,"load_duration":6338219291,)"
      R"("prompt_eval_count":26,"prompt_eval_duration":130079000,"eval_count":259,"eval_duration":4232710000})";
  const std::string embedding =
      R"({"embedding":[0.5670403838157654,0.009260174818336964,-0.23178744316101074]})";
  struct Case {
    const char* name;
    FakeOllama::Handler handler;
    std::vector<std::string> chunks;
    proto::Usage usage;
  };
  // Lines holding only ASCII or Unicode spaces and carriage returns are dropped, but a non-blank
  // line is relayed with its surrounding spaces untouched, and its usage is still read since white
  // space around the object is allowed. Lines that are not JSON are relayed too. A later valid
  // done line replaces the usage; one with a mistyped member leaves the earlier usage in place. An
  // empty Usage means no done line counted.
  const Case cases[] = {
      {"chat stream",
       FakeOllama::Stream({c1, c2, done}, 2ms),
       {c1, c2, done},
       usage(26, 282, 4883583458, 4535599000)},
      {"generate stream",
       FakeOllama::Stream({g1, gdone}),
       {g1, gdone},
       usage(26, 259, 10706818083, 4232710000)},
      {"embeddings: one object without line feed", FakeOllama::Answer(200, embedding), {embedding}, {}},
      {"single done line", FakeOllama::Stream({done}), {done}, usage(26, 282, 4883583458, 4535599000)},
      {"single line without done", FakeOllama::Stream({c1}), {c1}, {}},
      {"blank lines skipped, padded line kept whole",
       pieces({c1 + "\n\n   \n\t\r\n", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\n  " + done + " \t\n", "\r\n"}),
       {c1, "  " + done + " \t"},
       usage(26, 282, 4883583458, 4535599000)},
      {"line that is not JSON is still a chunk",
       FakeOllama::Stream({c1, "oops, not json", "{\"done\":tru"}),
       {c1, "oops, not json", "{\"done\":tru"},
       {}},
      {"second done line wins",
       FakeOllama::Stream({R"({"done":true,"eval_count":1})", R"({"done":true,"eval_count":2})"}),
       {R"({"done":true,"eval_count":1})", R"({"done":true,"eval_count":2})"},
       usage(0, 2, 0, 0)},
      {"done line with a mistyped member does not count",
       FakeOllama::Stream({R"({"done":true,"eval_count":1})", R"({"done":true,"eval_count":"2"})"}),
       {R"({"done":true,"eval_count":1})", R"({"done":true,"eval_count":"2"})"},
       usage(0, 1, 0, 0)},
      {"crlf line ends",
       pieces({c1 + "\r\n" + done + "\r\n"}),
       {c1, done},
       usage(26, 282, 4883583458, 4535599000)},
      {"lines cut anywhere across chunks",
       pieces({c1.substr(0, 7), c1.substr(7) + "\n" + c2.substr(0, 1),
               c2.substr(1) + "\n" + done.substr(0, 50), done.substr(50)}),
       {c1, c2, done},
       usage(26, 282, 4883583458, 4535599000)},
      {"last line of a chunked body without line feed",
       pieces({c1 + "\n", done}),
       {c1, done},
       usage(26, 282, 4883583458, 4535599000)},
      {"body ended by close",
       pieces({c1 + "\n" + c2, "\n" + done + "\n"}, Framing::close),
       {c1, c2, done},
       usage(26, 282, 4883583458, 4535599000)},
      {"body with a length",
       pieces({c1 + "\n", done + "\n"}, Framing::length),
       {c1, done},
       usage(26, 282, 4883583458, 4535599000)},
      {"empty body", pieces({}), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setHandler(c.handler);
    auto out = run("chat", kPayload);
    ASSERT_TRUE(out) << "run did not finish";
    EXPECT_FALSE(out->res.err) << out->res.err->text;
    // An empty code means success.
    EXPECT_EQ(out->res.code, "");
    EXPECT_EQ(out->chunks, c.chunks);
    EXPECT_EQ(out->res.usage, c.usage);
  }
  EXPECT_TRUE(settle([&] { return fake.openConnections() == 0; }));
}

TEST_F(OllamaTest, LongLinesGrowTheBufferUpToFourMiB) {
  // A line over 1 MiB split across two sends forces growth. longest plus its line feed is exactly
  // kMax bytes, the largest line accepted.
  const std::string big = "{\"content\":\"" + std::string(1024 * 1024, 'x') + "\"}";
  const std::string longest(LineBuffer::kMax - 1, 'y');  // with its line feed exactly 4 MiB
  fake.setHandler(
      pieces({big.substr(0, 300000), big.substr(300000) + "\n", longest + "\n", "{\"done\":true}\n"}));
  auto out = run("generate", kPayload);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->res.err) << out->res.err->text;
  // Three chunks: big, longest and the done line.
  ASSERT_EQ(out->chunks.size(), 3u);
  EXPECT_EQ(out->chunks[0], big);
  EXPECT_EQ(out->chunks[1], longest);
}

TEST_F(OllamaTest, EachLineIsHandedOnAsSoonAsItArrives) {
  // The fake sends the next line only after the previous one reached the callback: a client that held a
  // complete line back until more bytes came would stall here.
  for (Framing framing : {Framing::chunked, Framing::close}) {
    SCOPED_TRACE(framing == Framing::chunked ? "chunked" : "close");
    auto delivered = std::make_shared<int>(0);
    // The fake sends line i only after the callback has counted line i - 1, so a client that
    // waited for more bytes before handing on a complete line would stall until the 5 second
    // limit. Both chunked and close framing are tried.
    fake.setHandler([delivered, framing](const Request&, Reply& r) -> asio::awaitable<void> {
      if (!co_await r.Start(200, framing)) co_return;
      for (int i = 1; i <= 3; ++i) {
        if (!co_await r.Send("{\"i\":" + std::to_string(i) + "}\n")) co_return;
        while (*delivered < i) {
          if (!co_await r.Pause(1ms)) co_return;
        }
      }
      co_await r.Finish();
    });
    proto::Req req;
    req.Op = "chat";
    req.Payload = kPayload;
    auto res = drive(client.run(
                         root->Child(),
                         [delivered](std::string, bool) -> asio::awaitable<void> {
                           ++*delivered;
                           co_return;
                         },
                         req),
                     5s);
    ASSERT_TRUE(res) << "a line was held back";
    EXPECT_FALSE(res->err);
    EXPECT_EQ(*delivered, 3);
  }
}

// The callback is told whether another call follows at once (another line at hand, or the answer read
// whole): only then may the relay hold its message back. Blank lines and a partial line do not count while
// the answer goes on; a line followed by a read never says so.
TEST_F(OllamaTest, TellsTheCallbackWhetherAnotherLineFollowsAtOnce) {
  // The fake waits for a given number of callbacks before each send, so every batch arrives in its
  // own read.
  auto seen = std::make_shared<std::vector<std::pair<std::string, bool>>>();
  fake.setHandler([seen](const Request&, Reply& r) -> asio::awaitable<void> {
    if (!co_await r.Start(200, Framing::chunked)) co_return;
    auto until = [&](std::size_t n) -> asio::awaitable<bool> {
      while (seen->size() < n) {
        if (!co_await r.Pause(1ms)) co_return false;
      }
      co_return true;
    };
    if (!co_await r.Send("{\"i\":1}\n\n{\"i\":2}\n \r\n")) co_return;
    if (!co_await until(2)) co_return;
    if (!co_await r.Send("{\"i\":3}\n{\"i\":4")) co_return;
    if (!co_await until(3)) co_return;
    if (!co_await r.Send("}\n{\"i\":5}\n{\"i\":6}")) co_return;
    if (!co_await until(5)) co_return;
    co_await r.Finish();
  });
  proto::Req req;
  req.Op = "chat";
  req.Payload = kPayload;
  auto runRecording = [&] {
    return drive(client.run(
                     root->Child(),
                     [seen](std::string line, bool more) -> asio::awaitable<void> {
                       seen->emplace_back(std::move(line), more);
                       co_return;
                     },
                     req),
                 5s);
  };
  auto res = runRecording();
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->err);
  const std::vector<std::pair<std::string, bool>> want = {
      {"{\"i\":1}", true}, {"{\"i\":2}", false}, {"{\"i\":3}", false},
      {"{\"i\":4}", true}, {"{\"i\":5}", false}, {"{\"i\":6}", true}};
  EXPECT_EQ(*seen, want);

  // Lines that came as separate chunks of one read count as at hand too.
  seen->clear();
  fake.setHandler([seen](const Request&, Reply& r) -> asio::awaitable<void> {
    if (!co_await r.Start(200, Framing::chunked)) co_return;
    std::string three;
    for (int i = 1; i <= 3; ++i) {
      const std::string line = "{\"i\":" + std::to_string(i) + "}\n";
      three += "8\r\n" + line + "\r\n";
    }
    if (!co_await r.Raw(three)) co_return;
    while (seen->size() < 3) {
      if (!co_await r.Pause(1ms)) co_return;
    }
    co_await r.Finish();
  });
  res = runRecording();
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->err);
  const std::vector<std::pair<std::string, bool>> chunks = {
      {"{\"i\":1}", true}, {"{\"i\":2}", true}, {"{\"i\":3}", false}};
  EXPECT_EQ(*seen, chunks);

  // An answer read whole before its last line is handed on: nothing more is read, so every call says
  // another follows, the last one included (the end of the answer comes next).
  struct Whole {
    std::string name;
    FakeOllama::Handler handler;
  };
  // In both answers the end of the body is already read when the first line is handed on: exact
  // length framing in one case, the terminating zero-size chunk in the same write in the other.
  const Whole kWhole[] = {
      {"with a length", FakeOllama::Answer(200, "{\"i\":1}\n{\"i\":2}")},
      {"chunked, the last chunk in the same read",
       [](const Request&, Reply& r) -> asio::awaitable<void> {
         if (!co_await r.Start(200)) co_return;
         co_await r.Raw("8\r\n{\"i\":1}\n\r\n8\r\n{\"i\":2}\n\r\n0\r\n\r\n");
       }},
  };
  for (const auto& w : kWhole) {
    SCOPED_TRACE(w.name);
    seen->clear();
    fake.setHandler(w.handler);
    res = runRecording();
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->err);
    EXPECT_EQ(*seen, (std::vector<std::pair<std::string, bool>>{{"{\"i\":1}", true}, {"{\"i\":2}", true}}));
  }
}

TEST_F(OllamaTest, NextLineWaitsForTheCallback) {
  // Every line is already on the wire; the second must still wait until the first was handed on.
  fake.setHandler(pieces({"{\"n\":1}\n{\"n\":2}\n", "{\"n\":3}\n{\"done\":true,\"eval_count\":3}\n"}));
  auto gate = root->Child();
  std::vector<std::string> seen;
  int inside = 0;
  bool overlapped = false;
  // inside counts callbacks in progress; any overlap sets overlapped. The first call waits until
  // gate ends, holding up everything after it.
  auto onChunk = [&](std::string line, bool) -> asio::awaitable<void> {
    overlapped |= inside++ > 0;
    seen.push_back(std::move(line));
    if (seen.size() == 1) co_await net::WaitDone(gate);
    --inside;
  };
  proto::Req req;
  req.Op = "chat";
  req.Payload = kPayload;
  std::optional<ollamaClient::RunResult> res;
  asio::co_spawn(ioc, client.run(root->Child(), onChunk, req),
                 [&](std::exception_ptr, ollamaClient::RunResult r) { res = std::move(r); });
  // 150 ms after the first line arrives, still only one line is seen and run has not returned,
  // although the remaining lines are already on the wire.
  ASSERT_TRUE(settle([&] { return !seen.empty(); }));
  settle([&] { return false; }, 150ms);
  EXPECT_EQ(seen, std::vector<std::string>{"{\"n\":1}"});
  EXPECT_FALSE(res);
  // Ending gate releases the first callback; the other three lines and the done line's usage
  // follow.
  gate->Cancel();
  ASSERT_TRUE(settle([&] { return res.has_value(); }));
  EXPECT_FALSE(res->err);
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(res->usage, usage(0, 3, 0, 0));
}

TEST_F(OllamaTest, AnswerFullyReceivedEndsNormallyThoughTheContextEndedMeanwhile) {
  // Ollama had finished; only the relay was slow. The lines are handed on and the usage reported.
  const std::string done = FakeOllama::DoneLine(kModel, 1, 2, 3, 4);
  fake.setHandler(FakeOllama::Answer(200, "{\"n\":1}\n" + done + "\n", "application/x-ndjson"));
  // WithTimeout gives a context the callback can cancel; the 10 second deadline itself never comes
  // into play.
  auto ctx = root->WithTimeout(10s);
  proto::Req req;
  req.Op = "chat";
  req.Payload = kPayload;
  std::vector<std::string> chunks;
  auto res = drive(client.run(
      ctx,
      [&](std::string line, bool) -> asio::awaitable<void> {
        chunks.push_back(std::move(line));
        // Cancelling from inside the callback comes after the whole answer was received, so run
        // still hands on both lines and reports the usage without an error.
        ctx->Cancel();
        co_return;
      },
      req));
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->err) << res->err->text;
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_EQ(res->usage, usage(1, 2, 3, 4));
}

// ---- failures ----

// A handler that streams two lines, then does `then`.
FakeOllama::Handler twoLinesThen(std::function<asio::awaitable<void>(Reply&)> then,
                                 Framing framing = Framing::chunked, std::size_t length = 0) {
  // Two lines separated by a short pause, then then decides how the answer ends: a hold, a partial
  // line, a reset or an early close.
  return [then, framing, length](const Request&, Reply& r) -> asio::awaitable<void> {
    if (!co_await r.Start(200, framing, length)) co_return;
    if (!co_await r.Send("{\"n\":1}\n")) co_return;
    if (!co_await r.Pause(5ms)) co_return;
    if (!co_await r.Send("{\"n\":2}\n")) co_return;
    co_await then(r);
  };
}

TEST_F(OllamaTest, FailuresAreClassified) {
  using namespace std::string_literals;
  auto hold = [](const Request&, Reply& r) -> asio::awaitable<void> { co_await r.Hold(); };
  // plain is a bare child; deadline expires after 400 ms; cancel is cancelled by a timer after 400
  // ms; expired has a 0 ns timeout, already past at the call; canceled is cancelled before the
  // call.
  enum class Ctx { plain, deadline, cancel, expired, canceled };
  struct Case {
    const char* name;
    FakeOllama::Handler handler;
    Ctx ctx;
    std::string_view code;
    // With a trailing '*', the text must start with the prefix and be longer than the pattern, so
    // at least two characters follow the prefix.
    std::string message;  // exact, or a prefix when it ends with '*'
    std::size_t chunks;
  };
  // A non-2xx status gives kOllamaError with only the status, and a 500 body that never ends is
  // not waited for. Before the answer, a deadline maps to kTimeout and a cancel to kOllamaError,
  // both prefixed "ollama request: ". Once lines are streaming, both map to kTimeout with the
  // "ollama response: " prefix. A truncated body reads as a partial message.
  const Case cases[] = {
      {"404", FakeOllama::Answer(404, R"({"error":"model 'x' not found"})"), Ctx::plain, proto::kOllamaError,
       "ollama status 404", 0},
      {"500 whose body never ends is not read",
       [](const Request&, Reply& r) -> asio::awaitable<void> {
         if (!co_await r.Start(500)) co_return;
         if (!co_await r.Send(R"({"error":"boom"})")) co_return;
         co_await r.Hold();
       },
       Ctx::plain, proto::kOllamaError, "ollama status 500", 0},
      {"deadline before the answer", hold, Ctx::deadline, proto::kTimeout,
       "ollama request: context deadline exceeded", 0},
      {"cancelled before the answer", hold, Ctx::cancel, proto::kOllamaError,
       "ollama request: context canceled", 0},
      {"deadline passed before the call", hold, Ctx::expired, proto::kTimeout,
       "ollama request: context deadline exceeded", 0},
      {"cancelled before the call", hold, Ctx::canceled, proto::kOllamaError,
       "ollama request: context canceled", 0},
      {"deadline while streaming", twoLinesThen([](Reply& r) -> asio::awaitable<void> { co_await r.Hold(); }),
       Ctx::deadline, proto::kTimeout, "ollama response: context deadline exceeded", 2},
      {"cancelled while streaming",
       twoLinesThen([](Reply& r) -> asio::awaitable<void> { co_await r.Hold(); }), Ctx::cancel,
       proto::kTimeout, "ollama response: context canceled", 2},
      {"deadline in the middle of a line", twoLinesThen([](Reply& r) -> asio::awaitable<void> {
         if (co_await r.Send("{\"n\":3,\"partial")) co_await r.Hold();
       }),
       Ctx::deadline, proto::kTimeout, "ollama response: context deadline exceeded", 2},
      {"reset while streaming", twoLinesThen([](Reply& r) -> asio::awaitable<void> {
         if (co_await r.Pause(20ms)) r.Reset();
       }),
       Ctx::plain, proto::kOllamaError, "ollama response: *", 2},
      {"chunked body closed without its last chunk",
       twoLinesThen([](Reply&) -> asio::awaitable<void> { co_return; }), Ctx::plain, proto::kOllamaError,
       "ollama response: partial message", 2},
      {"body shorter than its length",
       twoLinesThen([](Reply&) -> asio::awaitable<void> { co_return; }, Framing::length, 1000), Ctx::plain,
       proto::kOllamaError, "ollama response: partial message", 2},
      {"line over 4 MiB", twoLinesThen([](Reply& r) -> asio::awaitable<void> {
         if (co_await r.Send(std::string(LineBuffer::kMax, 'z'))) co_await r.Hold();
       }),
       Ctx::plain, proto::kOllamaError, "ollama response: line too long (over 4 MiB with its line end)", 2},
      {"line over 4 MiB with carriage return", twoLinesThen([](Reply& r) -> asio::awaitable<void> {
         // kMax - 1 bytes plus a carriage return and line feed come to kMax + 1 bytes, so the line
         // end counts toward the limit even though the carriage return would be dropped.
         if (co_await r.Send(std::string(LineBuffer::kMax - 1, 'z') + "\r\n")) co_await r.Hold();
       }),
       Ctx::plain, proto::kOllamaError, "ollama response: line too long (over 4 MiB with its line end)", 2},
      {"not HTTP",
       [](const Request&, Reply& r) -> asio::awaitable<void> {
         co_await r.Raw("SSH-2.0-OpenSSH_9.2\r\n\r\n");
       },
       Ctx::plain, proto::kOllamaError, "ollama request: *", 0},
      {"closed without an answer", [](const Request&, Reply&) -> asio::awaitable<void> { co_return; },
       Ctx::plain, proto::kOllamaError, "ollama request: end of stream", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setHandler(c.handler);
    const std::size_t accepted = fake.connectionsAccepted();
    net::ContextPtr ctx;
    switch (c.ctx) {
      case Ctx::plain:
        ctx = root->Child();
        break;
      case Ctx::deadline:
        ctx = root->WithTimeout(400ms);
        break;
      case Ctx::cancel:
        ctx = root->Child();
        cancelAfter(ctx, 400ms);
        break;
      case Ctx::expired:
        ctx = root->WithTimeout(0ns);
        break;
      case Ctx::canceled:
        ctx = root->Child();
        ctx->Cancel();
        break;
    }
    auto out = run("chat", kPayload, ctx);
    ASSERT_TRUE(out) << "run did not finish";
    EXPECT_EQ(out->res.code, c.code);
    ASSERT_TRUE(out->res.err);
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(out->res.err->text.starts_with(c.message.substr(0, c.message.size() - 1)))
          << out->res.err->text;
      EXPECT_GT(out->res.err->text.size(), c.message.size());
    } else {
      EXPECT_EQ(out->res.err->text, c.message);
    }
    EXPECT_EQ(out->chunks.size(), c.chunks);
    // A context already ended before the call opens no connection.
    if (c.ctx == Ctx::expired || c.ctx == Ctx::canceled) {
      EXPECT_EQ(fake.connectionsAccepted(), accepted);
    }
    // Whatever way run took out, it let go of its connection.
    EXPECT_TRUE(settle([&] { return fake.openConnections() == 0; })) << fake.openConnections();
  }
  // None of the per-case contexts ends root.
  EXPECT_FALSE(root->Done());
}

TEST_F(OllamaTest, RefusedConnectionIsAnOllamaError) {
  // Given its own set, this client passes the model check and then fails on the connection, a
  // kOllamaError with the request prefix and no chunks.
  ollamaClient nowhere(ioc.get_executor(), "127.0.0.1", closedPort());
  nowhere.setModels(toSet({kModel}));
  proto::Req req;
  req.Op = "chat";
  req.Payload = kPayload;
  int chunks = 0;
  auto res = drive(nowhere.run(
      root->WithTimeout(5s),
      [&](std::string, bool) -> asio::awaitable<void> {
        ++chunks;
        co_return;
      },
      req));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->code, proto::kOllamaError);
  ASSERT_TRUE(res->err);
  EXPECT_EQ(res->err->text, "ollama request: Connection refused");
  EXPECT_EQ(chunks, 0);
}

// ---- many at once ----

TEST_F(OllamaTest, ManyRequestsAtOnceEachGetTheirOwnStream) {
  // Each answer is derived from its request, so crossed streams would show.
  fake.setHandler([](const Request& req, Reply& r) -> asio::awaitable<void> {
    // Takes the text between "n": and the first closing brace; for the payload
    // {"model":"llama3.2:latest","n":7} that is 7, echoed in every line and as eval_count.
    const std::string n =
        req.body.substr(req.body.find("\"n\":") + 4, req.body.find('}') - req.body.find("\"n\":") - 4);
    if (!co_await r.Start(200)) co_return;
    for (int i = 0; i < 5; ++i) {
      if (!co_await r.Send("{\"n\":" + n + ",\"i\":" + std::to_string(i) + "}\n")) co_return;
      if (!co_await r.Pause(3ms)) co_return;
    }
    if (!co_await r.Send("{\"done\":true,\"eval_count\":" + n + "}\n")) co_return;
    co_await r.Finish();
  });
  // 40 requests start together on the same client, each with its own callback and slot.
  constexpr int kRequests = 40;
  struct Slot {
    proto::Req req;
    std::vector<std::string> chunks;
    std::optional<ollamaClient::RunResult> res;
  };
  std::vector<Slot> slots(kRequests);
  for (int k = 0; k < kRequests; ++k) {
    slots[k].req.Op = "generate";
    slots[k].req.Payload = R"({"model":"llama3.2:latest","n":)" + std::to_string(k) + "}";
    // The slot is captured by reference; slots is never resized after this, so the references stay
    // valid.
    auto onChunk = [&s = slots[k]](std::string line, bool) -> asio::awaitable<void> {
      s.chunks.push_back(std::move(line));
      co_return;
    };
    asio::co_spawn(ioc, client.run(root->Child(), onChunk, slots[k].req),
                   [&s = slots[k]](std::exception_ptr, ollamaClient::RunResult r) { s.res = std::move(r); });
  }
  ASSERT_TRUE(settle(
      [&] {
        for (const auto& s : slots)
          if (!s.res) return false;
        return true;
      },
      20s));
  for (int k = 0; k < kRequests; ++k) {
    SCOPED_TRACE(k);
    const Slot& s = slots[k];
    ASSERT_FALSE(s.res->err) << s.res->err->text;
    ASSERT_EQ(s.chunks.size(), 6u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(s.chunks[i], "{\"n\":" + std::to_string(k) + ",\"i\":" + std::to_string(i) + "}");
    }
    // eval_count was k, so each usage proves the done line came from the request's own stream.
    EXPECT_EQ(s.res->usage, usage(0, k, 0, 0));
  }
  // One connection per request: nothing is shared or reused between runs.
  EXPECT_EQ(fake.connectionsAccepted(), static_cast<std::size_t>(kRequests));
  EXPECT_TRUE(settle([&] { return fake.openConnections() == 0; }));
}

TEST_F(OllamaTest, ReplacingTheSetDoesNotDisturbRunningRequests) {
  fake.setHandler(FakeOllama::Stream({"{\"n\":1}", "{\"n\":2}", "{\"done\":true,\"eval_count\":7}"}, 20ms));
  proto::Req req;
  req.Op = "chat";
  req.Payload = kPayload;
  std::vector<std::string> chunks;
  std::optional<ollamaClient::RunResult> res;
  asio::co_spawn(ioc,
                 client.run(
                     root->Child(),
                     [&](std::string line, bool) -> asio::awaitable<void> {
                       chunks.push_back(std::move(line));
                       // The next session starts with other models while this request still streams.
                       client.setModels(toSet({"other:latest"}));
                       co_return;
                     },
                     req),
                 [&](std::exception_ptr, ollamaClient::RunResult r) { res = std::move(r); });
  ASSERT_TRUE(settle([&] { return res.has_value(); }));
  EXPECT_FALSE(res->err);
  EXPECT_EQ(chunks.size(), 3u);
  EXPECT_EQ(res->usage, usage(0, 7, 0, 0));
  auto out = run("chat", kPayload);
  ASSERT_TRUE(out);
  // The next request checks the new set, which no longer holds kModel.
  EXPECT_EQ(out->res.code, proto::kModelUnavailable);
}

}  // namespace
}  // namespace halvex::agent
