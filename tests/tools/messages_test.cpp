/*
 * Checks the message helpers of the dev broker without any network. ParseHello and DescribeHello
 * read and show the agent's greeting. WelcomeMessage, Payload, ReqMessage, CancelMessage and
 * PongMessage build what the broker sends. ParseIncoming, ChunkText and UsageText read what the
 * agent sends back. Built requests are decoded again with proto::DecodeReq, so the broker's text
 * and the protocol decoder must agree. Each test is a table of cases, and SCOPED_TRACE names the
 * case that fails.
 */
#include "tools/devbroker/messages.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace halvex::devbroker {
namespace {

// Most hello fields may be left out, but a field that is present with the wrong type fails the
// parse, for example protocol as text or a model name given as a number. The description gives
// only the token's length.
TEST(DevBrokerMessages, HelloIsReadAndDescribedWithoutTheToken) {
  struct Case {
    std::string_view name, msg;
    bool ok;
    std::string_view description;  // a part of the description
  };
  const Case kCases[] = {
      {"models listed",
       R"({"t":"hello","protocol":1,"token":"s3cret-token","agent_id":"a-1","agent_version":"1.0.0",)"
       R"("capabilities":{"models":["llama3.2:1b","qwen2.5:0.5b"],"gpu":"RTX 4090","vram_mb":0,"max_concurrency":1}})",
       true, "agent connected: id=a-1 version=1.0.0 gpu=\"RTX 4090\" models=[llama3.2:1b, qwen2.5:0.5b]"},
      {"listing failed",
       R"({"t":"hello","protocol":1,"agent_id":"a-2","capabilities":{"models":null,"gpu":"x"}})", true,
       "models=null (the agent could not list them)"},
      {"no models", R"({"t":"hello","agent_id":"a-3","capabilities":{"models":[]}})", true, "models=[]"},
      {"token length only", R"({"t":"hello","token":"abcdef"})", true, "token of 6 characters"},
      {"not a hello", R"({"t":"ping"})", false, ""},
      {"not JSON", "hello", false, ""},
      {"model name of the wrong type", R"({"t":"hello","capabilities":{"models":[1]}})", false, ""},
      {"protocol as text", R"({"t":"hello","protocol":"1"})", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto h = ParseHello(c.msg);
    ASSERT_EQ(h.ok(), c.ok) << (h.ok() ? "" : h.error().text);
    if (!c.ok) continue;
    const std::string d = DescribeHello(*h);
    EXPECT_NE(d.find(c.description), std::string::npos) << d;
    // s3cret appears only in the first case's token, so this check catches a description that
    // leaks the token itself.
    EXPECT_EQ(d.find("s3cret"), std::string::npos) << "the token is shown: " << d;
  }
}

TEST(DevBrokerMessages, WelcomeCarriesTheSettingsTheAgentReads) {
  // The arguments are, in order, the session, heartbeat ms, max concurrency and request timeout
  // ms, as the read-back below maps them.
  const std::string w = WelcomeMessage({"dev-3", 1500, -2, 9000});
  auto v = json::Parse(w);
  ASSERT_TRUE(v);
  // Like cancel and pong below, each message ends in a newline.
  EXPECT_EQ(w.back(), '\n');
  std::string session;
  std::int64_t hb = 0, mc = 0, rt = 0;
  json::Fields f(*v);
  f.Str("session", session).Int("heartbeat_ms", hb).Int("max_concurrency", mc).Int("req_timeout_ms", rt);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(session, "dev-3");
  EXPECT_EQ(hb, 1500);
  EXPECT_EQ(mc, -2) << "values are sent as given, so an agent's fix-ups can be tried";
  EXPECT_EQ(rt, 9000);
}

TEST(DevBrokerMessages, RequestsCarryOllamaBodiesForEachOp) {
  struct Case {
    std::string_view op;
    std::string_view payload;
  };
  // A prompt with a quote, a line feed and a character the wire escapes.
  const std::string_view prompt = "say \"hi\"\n<now>";
  const Case kCases[] = {
      {"chat",
       R"({"model":"m:1","messages":[{"role":"user","content":"say \"hi\"\n\u003cnow\u003e"}],"stream":true})"},
      {"generate", R"({"model":"m:1","prompt":"say \"hi\"\n\u003cnow\u003e","stream":true})"},
      {"embeddings", R"({"model":"m:1","prompt":"say \"hi\"\n\u003cnow\u003e"})"},
      {"pull", R"({"model":"m:1","prompt":"say \"hi\"\n\u003cnow\u003e","stream":true})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.op);
    const std::string payload = Payload(c.op, "m:1", prompt);
    EXPECT_EQ(payload, c.payload);
    const std::string req = ReqMessage("r7", c.op, payload);
    auto decoded = proto::DecodeReq(req);
    ASSERT_TRUE(decoded.ok()) << req;
    EXPECT_EQ(decoded->T, "req");
    EXPECT_EQ(decoded->ID, "r7");
    EXPECT_EQ(decoded->Op, c.op);
    EXPECT_EQ(decoded->Payload, payload) << "the agent posts this text unchanged";
  }
  EXPECT_EQ(CancelMessage("r7"), "{\"t\":\"cancel\",\"id\":\"r7\"}\n");
  EXPECT_EQ(PongMessage(), "{\"t\":\"pong\"}\n");
}

// An err whose id is empty still parses as err with id "". A JSON object of a kind not listed is
// other, while an array or broken JSON is invalid.
TEST(DevBrokerMessages, IncomingMessagesByKind) {
  using K = Incoming::Kind;
  struct Case {
    std::string_view name, msg;
    K kind;
    std::string_view id;
  };
  const Case kCases[] = {
      {"chunk", R"({"t":"chunk","id":"r1","delta":{"response":"x","done":false}})", K::chunk, "r1"},
      {"end", R"({"t":"end","id":"r1","usage":{"prompt_tokens":3,"eval_tokens":4}})", K::end, "r1"},
      {"err with empty id", R"({"t":"err","id":"","code":"overloaded","message":"gpu busy"})", K::err, ""},
      {"ping", "{\"t\":\"ping\"}\n", K::ping, ""},
      {"pong", R"({"t":"pong"})", K::pong, ""},
      {"unknown kind", R"({"t":"hello"})", K::other, ""},
      {"array", "[]", K::invalid, ""},
      {"broken", R"({"t":"chunk")", K::invalid, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Incoming in = ParseIncoming(c.msg);
    EXPECT_EQ(in.kind, c.kind);
    EXPECT_EQ(in.id, c.id);
  }
  const Incoming end = ParseIncoming(
      R"({"t":"end","id":"r1","usage":{"prompt_tokens":26,"eval_tokens":298,"total_duration_ns":4930000000,"eval_duration_ns":4200000000}})");
  EXPECT_EQ(end.usage.PromptTokens, 26);
  EXPECT_EQ(end.usage.EvalTokens, 298);
  // The rate is eval tokens divided by eval time: 298 / 4.2 s = 70.95, printed as 71.0. Durations
  // given in nanoseconds are printed in seconds with two decimals, so 4930000000 becomes 4.93 s.
  EXPECT_EQ(UsageText(end.usage),
            "prompt_tokens=26 eval_tokens=298 total_duration=4.93 s eval_duration=4.20 s (71.0 tokens/s)");
  const Incoming err =
      ParseIncoming(R"({"t":"err","id":"r2","code":"timeout","message":"context canceled"})");
  EXPECT_EQ(err.code, "timeout");
  EXPECT_EQ(err.message, "context canceled");
}

// Chat content and generate responses come back as they are, with no newline, so streamed pieces
// join into one line. Every other shape ends in a newline. In the five-value embedding, the count
// is shown with the first four values and then "...", and a note is added in parentheses.
TEST(DevBrokerMessages, ChunkTextIsWhatAPersonReads) {
  struct Case {
    std::string_view name, delta, text;
  };
  const Case kCases[] = {
      {"chat", R"({"model":"m","message":{"role":"assistant","content":" sky"},"done":false})", " sky"},
      {"generate", R"({"model":"m","response":"blue.","done":false})", "blue."},
      {"final chat line", R"({"message":{"role":"assistant","content":""},"done":true,"eval_count":3})", ""},
      {"embedding", R"({"embedding":[0.5,-0.25,1,2,3]})", "embedding of 5 values [0.5, -0.25, 1, 2, ...]\n"},
      {"short embedding with a note", R"({"embedding":[1],"note":"made up"})",
       "embedding of 1 values [1] (made up)\n"},
      {"error in the stream", R"({"error":"out of memory"})", "[model server error: out of memory]\n"},
      {"anything else", R"({"status":"pulling"})", "{\"status\":\"pulling\"}\n"},
      {"not an object", R"("text")", "\"text\"\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChunkText(c.delta), c.text);
  }
}

// With zero eval time no rate is printed. Durations under a second are shown in ms with one
// decimal. For quick, 2 tokens over 1.5 ms gives 2 / 0.0015 = 1333.3 tokens/s.
TEST(DevBrokerMessages, UsageWithoutCompletionHasNoRate) {
  EXPECT_EQ(UsageText({}), "prompt_tokens=0 eval_tokens=0 total_duration=0.0 ms eval_duration=0.0 ms");
  proto::Usage quick;
  quick.EvalTokens = 2;
  quick.EvalDurationNs = 1'500'000;
  quick.TotalDurationNs = 2'000'000;
  EXPECT_EQ(UsageText(quick),
            "prompt_tokens=0 eval_tokens=2 total_duration=2.0 ms eval_duration=1.5 ms (1333.3 tokens/s)");
}

}  // namespace
}  // namespace halvex::devbroker
