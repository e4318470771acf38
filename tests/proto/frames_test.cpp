#include "proto/frames.h"

#include <gtest/gtest.h>

namespace halvex::proto {
namespace {

TEST(Encode, ExactBytes) {
  // An envelope with an empty id leaves the id member out entirely. The Err frame below keeps
  // "id":"" instead. Every frame ends with a single line feed.
  EXPECT_EQ(Encode(Envelope{"pong", ""}), "{\"t\":\"pong\"}\n");
  EXPECT_EQ(Encode(Envelope{"ping", ""}), "{\"t\":\"ping\"}\n");
  EXPECT_EQ(Encode(Envelope{"cancel", "r1"}), "{\"t\":\"cancel\",\"id\":\"r1\"}\n");
  EXPECT_EQ(Encode(Err{"err", "", "overloaded", "gpu busy"}),
            "{\"t\":\"err\",\"id\":\"\",\"code\":\"overloaded\",\"message\":\"gpu busy\"}\n");
  EXPECT_EQ(Encode(End{"end", "r<1>", Usage{1, 2, 3000000000, -4}}),
            "{\"t\":\"end\",\"id\":\"r\\u003c1\\u003e\",\"usage\":{\"prompt_tokens\":1,\"eval_tokens\":2,"
            "\"total_duration_ns\":3000000000,\"eval_duration_ns\":-4}}\n");
  // The chunk's delta is raw JSON text that gets parsed and written back compact. The blanks
  // around keys and the spaces around the value are dropped, and the brackets inside its strings
  // are escaped.
  EXPECT_EQ(Encode(Chunk{"chunk", "a", " {\"message\" : {\"content\":\"<hi>\"}, \"done\": false}  "}),
            "{\"t\":\"chunk\",\"id\":\"a\",\"delta\":{\"message\":{\"content\":\"\\u003chi\\u003e\"},"
            "\"done\":false}}\n");
}

// Models tells unset apart from empty: an absent vector encodes as null and an empty one as [].
// Listed names keep duplicates and empty strings, in order.
TEST(Encode, HelloModelsNullEmptyOrListed) {
  Hello h;
  h.Token = "tok";
  h.AgentID = "id";
  h.AgentVersion = "1.0.0";
  h.Capabilities.GPU = "unknown";
  h.Capabilities.MaxConcurrency = 1;
  // The expected text is split so that each case differs only in the models value. Members come
  // out in a fixed order, with protocol 1 and vram_mb 0 even though neither was set.
  const std::string head =
      R"({"t":"hello","protocol":1,"token":"tok","agent_id":"id","agent_version":"1.0.0","capabilities":{"models":)";
  const std::string tail = R"(,"gpu":"unknown","vram_mb":0,"max_concurrency":1}})"
                           "\n";
  EXPECT_EQ(Encode(h), head + "null" + tail);
  h.Capabilities.Models = std::vector<std::string>{};
  EXPECT_EQ(Encode(h), head + "[]" + tail);
  h.Capabilities.Models = std::vector<std::string>{"a", "a", ""};
  EXPECT_EQ(Encode(h), head + R"(["a","a",""])" + tail);
}

TEST(Encode, ChunkDeltaIsUtf8) {
  // A text message must be UTF-8: bytes that start no sequence go out as the character a reader makes
  // of them.
  EXPECT_EQ(Encode(Chunk{"chunk", "a", "{\"r\xff\": \"x\xC3\"}"}),
            "{\"t\":\"chunk\",\"id\":\"a\",\"delta\":{\"r\\ufffd\":\"x\\ufffd\"}}\n");
}

// A delta that is not exactly one JSON value makes Append return false and leave its output string
// untouched. Encode returns an empty string in the same case, and trailing text such as a second
// object counts as invalid.
TEST(Encode, ChunkWithInvalidDeltaIsRefused) {
  std::string out = "x";
  EXPECT_FALSE(Append(out, Chunk{"chunk", "a", "not json"}));
  EXPECT_EQ(out, "x");
  EXPECT_EQ(Encode(Chunk{"chunk", "a", "{} {}"}), "");
}

// DecodeEnvelope accepts any JSON object or null, matches the member name t regardless of case,
// and tolerates a final line feed and extra members. It fails on arrays, strings, bad JSON, or a t
// or id that is not a string. Missing members read as empty.
TEST(Decode, Envelope) {
  struct Case {
    std::string_view name, msg;
    bool ok;
    std::string_view t, id;
  };
  const Case kCases[] = {
      {"ping with id", R"({"t":"ping","id":"x"})", true, "ping", "x"},
      {"capital T", R"({"T":"req"})", true, "req", ""},
      {"final line feed", "{\"t\":\"pong\"}\n", true, "pong", ""},
      {"null message", "null", true, "", ""},
      {"array", "[]", false, "", ""},
      {"string", R"("req")", false, "", ""},
      {"number t", R"({"t":1})", false, "", ""},
      {"number id", R"({"t":"req","id":7})", false, "", ""},
      {"not json", "{", false, "", ""},
      {"unknown members ignored", R"({"t":"x","extra":[1,{}]})", true, "x", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto e = DecodeEnvelope(c.msg);
    ASSERT_EQ(e.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(e->T, c.t);
      EXPECT_EQ(e->ID, c.id);
    }
  }
}

// Payload keeps the exact original text of the payload member, blanks included. Stream must be a
// JSON boolean, and a missing payload gives an empty string.
TEST(Decode, ReqKeepsPayloadRaw) {
  auto r =
      DecodeReq(R"({"t":"req","id":"r1","op":"chat","stream":true,"payload":{ "model" : "m", "x":[1 ,2] }})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "r1");
  EXPECT_EQ(r->Op, "chat");
  EXPECT_TRUE(r->Stream);
  EXPECT_EQ(r->Payload, R"({ "model" : "m", "x":[1 ,2] })");

  EXPECT_FALSE(DecodeReq(R"({"t":"req","id":"r1","stream":"yes"})"));
  EXPECT_FALSE(DecodeReq(R"({"t":"req","id":"r1","stream":1})"));
  auto noPayload = DecodeReq(R"({"t":"req","id":"r1","op":"chat"})");
  ASSERT_TRUE(noPayload);
  EXPECT_EQ(noPayload->Payload, "");
}

// DecodeWelcome ignores t, leaves absent numbers at zero and keeps negative values. It fails on
// fractions, quoted numbers, values beyond 64 bits, and text that is not JSON.
TEST(Decode, Welcome) {
  auto w = DecodeWelcome(
      R"({"t":"anything","session":"s1","heartbeat_ms":1500,"max_concurrency":4,"req_timeout_ms":-1})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Session, "s1");
  EXPECT_EQ(w->HeartbeatMs, 1500);
  EXPECT_EQ(w->MaxConcurrency, 4);
  EXPECT_EQ(w->ReqTimeoutMs, -1);

  auto empty = DecodeWelcome("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->MaxConcurrency, 0);

  EXPECT_FALSE(DecodeWelcome(R"({"max_concurrency":1.5})"));
  EXPECT_FALSE(DecodeWelcome(R"({"heartbeat_ms":"20"})"));
  EXPECT_FALSE(DecodeWelcome(R"({"req_timeout_ms":99999999999999999999})"));
  EXPECT_FALSE(DecodeWelcome("not json"));
}

// Lookup is exact: a case difference, an unknown op and the empty name all yield no path.
TEST(OpPaths, ExactLookup) {
  EXPECT_EQ(OpPath("chat"), "/api/chat");
  EXPECT_EQ(OpPath("generate"), "/api/generate");
  EXPECT_EQ(OpPath("embeddings"), "/api/embeddings");
  EXPECT_FALSE(OpPath("Chat"));
  EXPECT_FALSE(OpPath("pull"));
  EXPECT_FALSE(OpPath(""));
}

}  // namespace
}  // namespace halvex::proto
