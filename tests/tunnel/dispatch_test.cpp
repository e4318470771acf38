/*
 * Drives the tunnel end to end against a fake broker and a fake model server. Each test sets
 * onRequest to script how the model server answers, then runs a FakeBroker coroutine that greets,
 * sends request messages built by req, and reads what comes back. The coroutine writes its results
 * into locals captured by reference, so the assertions only run after serve returns. Messages are
 * JSON lines: member pulls one field out of a message, and collect keeps reading until every
 * wanted id has seen its end or err.
 */
#include "fixture.h"
#include "json/json.h"

namespace halvex::testing {
namespace {

using Dispatch = TunnelFixture;

// Builds the message by plain concatenation. The id and op go in unescaped and payload is spliced
// in as raw JSON, so callers must pass JSON-safe ids and valid JSON text. For
// req("r1","chat","{}") the result is
// {"t":"req","id":"r1","op":"chat","stream":true,"payload":{}}.
std::string req(const std::string& id, const std::string& op, const std::string& payload) {
  return R"({"t":"req","id":")" + id + R"(","op":")" + op + R"(","stream":true,"payload":)" + payload + "}";
}
// The uneven spacing is deliberate: the first test compares the body the model server received
// byte for byte against this string, while the chunks going the other way come out compacted.
const std::string kChatPayload = R"({ "model" : "llama3:8b", "messages":[{"role":"user","content":"hi"}] })";

// The value of a member of a received message.
std::string member(const std::string& msg, const std::string& name) {
  // A string member yields its content and any other member its raw JSON text, so "eval_count":3
  // yields "3". The bracketed markers keep a missing field or a non-JSON message from comparing
  // equal to an empty expectation.
  auto v = json::Parse(msg);
  if (!v) return "<not json>";
  const json::Value* m = v->Find(name);
  if (!m) return "<absent>";
  return m->type == json::Type::string ? m->str : std::string(m->raw);
}

// Duplicates collapse, so idSet("a", "a") holds one id.
template <class... Ids>
std::set<std::string> idSet(const Ids&... ids) {
  return std::set<std::string>{std::string(ids)...};
}

// Collects messages until every id in `ids` has had its final message (or `limit` passed).
asio::awaitable<std::vector<std::string>> collect(FakeBroker::Peer& p, const std::set<std::string>& wanted,
                                                  std::chrono::nanoseconds limit = 5s) {
  // Works on a copy so the caller's set stays intact. Every message is kept, chunks and unwanted
  // ids included; only an end or err removes its id. The limit applies to each read, not to the
  // whole wait. A read that times out stops the loop and returns what arrived, so size assertions
  // report the shortfall instead of hanging.
  std::set<std::string> ids = wanted;
  std::vector<std::string> got;
  while (!ids.empty()) {
    auto m = co_await p.ReadFor(limit);
    if (!m) break;
    got.push_back(m->text);
    const std::string t = member(m->text, "t");
    if (t == "end" || t == "err") ids.erase(member(m->text, "id"));
  }
  co_return got;
}

TEST_F(Dispatch, StreamsCompactedChunksThenEndWithUsage) {
  std::vector<std::string> lines{
      R"(  {"model":"llama3:8b", "message": {"role":"assistant","content":"<b>Hi</b> & bye"}, "done": false}  )",
      std::string(),
      std::string("   \t"),
      "not json at all",
      R"({"done":true,"prompt_eval_count":7,"eval_count":3,"total_duration":123456789,"eval_duration":98765})",
      R"({"done":true,"prompt_eval_count":8,"eval_count":4,"total_duration":5,"eval_duration":6})",
  };
  onRequest = FakeOllama::Stream(lines);
  std::vector<std::string> got;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    if (!co_await greet(p, R"({"max_concurrency":2})")) co_return;
    {
      const std::string msg = req("r1", "chat", kChatPayload);
      co_await p.Send(msg);
    }
    const auto want1 = idSet("r1");
    got = co_await collect(p, want1);
    co_await p.Close(1000, "");
  });
  serve(broker);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(
      got[0],
      R"({"t":"chunk","id":"r1","delta":{"model":"llama3:8b","message":{"role":"assistant","content":"\u003cb\u003eHi\u003c/b\u003e \u0026 bye"},"done":false}})"
      "\n");
  EXPECT_EQ(
      got[1],
      R"({"t":"chunk","id":"r1","delta":{"done":true,"prompt_eval_count":7,"eval_count":3,"total_duration":123456789,"eval_duration":98765}})"
      "\n");
  EXPECT_EQ(
      got[3],
      R"({"t":"end","id":"r1","usage":{"prompt_tokens":8,"eval_tokens":4,"total_duration_ns":5,"eval_duration_ns":6}})"
      "\n");
  // The fake records every request it received. The chat is the second, and its body must equal
  // kChatPayload exactly, spacing included, so the payload is forwarded as received.
  auto reqs = ollamaFake.requests();
  ASSERT_EQ(reqs.size(), 2u);  // the listing, then the chat
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/api/chat");
  EXPECT_EQ(reqs[1].body, kChatPayload);
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
}

// Lines that arrive together go out together, but a chunk may only wait for a message that is sure to
// follow at once: when the next line turns out to be unsendable or blank, or the model server pauses,
// what is already there reaches the broker without waiting for the next line.
TEST_F(Dispatch, ChunksNeverWaitForTheModelServer) {
  const std::string c1 = R"({"message":{"content":"a"},"done":false})";
  const std::string c2 = R"({"message":{"content":"b"},"done":false})";
  const std::string done = R"({"done":true,"eval_count":2})";
  struct Case {
    std::string name, piece;
    std::vector<std::string> first;  // the chunks' lines due before the pause ends
  };
  // Each piece ends with a complete c1 line followed by something different. In the first case
  // that is another full line, so both chunks are due. In the others it is a non-JSON line, a
  // blank line or an unterminated fragment, and only c1 is due before the pause.
  const Case kCases[] = {
      {"two lines in one piece", c1 + "\n" + c2 + "\n", {c1, c2}},
      {"then a line that is not JSON", c1 + "\n{\"cut\":\n", {c1}},
      {"then a blank line", c1 + "\n  \n", {c1}},
      {"then half a line", c1 + "\n{\"message\"", {c1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    onRequest = [&c, &done](const FakeOllama::Request&, FakeOllama::Reply& r) -> asio::awaitable<void> {
      if (!co_await r.Start(200)) co_return;
      if (!co_await r.Send(c.piece)) co_return;
      if (!co_await r.Pause(1500ms)) co_return;
      // A piece that ended mid-line is completed first: {"message" plus :{}}\n gives
      // {"message":{}}. The done line follows either way.
      const std::string rest = (c.piece.back() == '\n' ? "" : ":{}}\n") + done + "\n";
      if (co_await r.Send(rest)) co_await r.Finish();
    };
    std::vector<std::string> early;
    FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
      if (!co_await greet(p, "{}")) co_return;
      {
        const std::string msg = req("h1", "chat", kChatPayload);
        co_await p.Send(msg);
      }
      // The broker gives itself 1000 ms, less than the 1500 ms pause, so every message counted in
      // early left before the model server resumed. Each read waits only for the time left until
      // that deadline.
      const auto until = std::chrono::steady_clock::now() + 1000ms;
      while (early.size() < c.first.size() && std::chrono::steady_clock::now() < until) {
        auto m = co_await p.ReadFor(until - std::chrono::steady_clock::now());
        if (!m) break;
        early.push_back(m->text);
      }
      const auto want = idSet("h1");
      // Drains the rest of the stream through its end or err; these messages are not checked.
      co_await collect(p, want);
      co_await p.Close(1000, "");
    });
    serve(broker);
    ASSERT_EQ(early.size(), c.first.size());
    for (std::size_t i = 0; i < early.size(); ++i) {
      // Each early message must wrap its original line unchanged as delta, in order.
      EXPECT_EQ(early[i], R"({"t":"chunk","id":"h1","delta":)" + c.first[i] + "}\n");
    }
  }
}

// Requests whose lines arrive in the same wake-up share one write: the broker reads one segment for all
// their chunks instead of one per request (or per pair, when only a waiting writer is looked at).
TEST_F(Dispatch, ChunksOfRequestsReadyTogetherLeaveInOneWrite) {
  constexpr int kStreams = 4;
  const std::string line = R"({"message":{"content":"x"},"done":false})";
  const std::string done = R"({"done":true,"eval_count":1})";
  // The streams are held at a gate until all have started; the last to arrive opens it, so every line
  // is written in the same turn of the event loop.
  asio::steady_timer gate(ioc, asio::steady_timer::time_point::max());
  // Counts the streams that reached the gate; with kStreams = 4, the fourth raises it to 4 and
  // opens the gate.
  int started = 0;
  onRequest = [&](const FakeOllama::Request&, FakeOllama::Reply& r) -> asio::awaitable<void> {
    if (!co_await r.Start(200)) co_return;
    // The cancel is posted rather than run inline so the fourth handler registers its own
    // async_wait first. A direct cancel would run before that wait and leave it pending on a timer
    // that never expires.
    if (++started == kStreams) asio::post(ioc, [&gate] { gate.cancel(); });
    // as_tuple hands the operation_aborted result of the cancel back as a value, so the wait
    // resumes instead of throwing.
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!co_await r.Send(line + "\n")) co_return;
    // The pause keeps the done lines out of the batch, so only the four chunks are ready together.
    if (!co_await r.Pause(200ms)) co_return;
    if (co_await r.Send(done + "\n")) co_await r.Finish();
  };
  std::vector<std::string> chunks;
  std::uint32_t segments = 0;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    if (!co_await greet(p, R"({"max_concurrency":8})")) co_return;
    // Taken before the requests go out. The difference after the four chunks is the number of data
    // segments the broker received in between, which must be exactly one.
    const std::uint32_t before = p.DataSegmentsIn();
    std::set<std::string> ids;
    for (int i = 0; i < kStreams; ++i) {
      const std::string id = "g" + std::to_string(i);
      ids.insert(id);
      const std::string msg = req(id, "chat", kChatPayload);
      co_await p.Send(msg);
    }
    while (chunks.size() < static_cast<std::size_t>(kStreams)) {
      auto m = co_await p.ReadFor(3s);
      if (!m) break;
      chunks.push_back(m->text);
    }
    segments = p.DataSegmentsIn() - before;
    co_await collect(p, ids);
    co_await p.Close(1000, "");
  });
  serve(broker);
  ASSERT_EQ(chunks.size(), static_cast<std::size_t>(kStreams));
  for (const auto& c : chunks) EXPECT_EQ(member(c, "t"), "chunk") << c;
  EXPECT_EQ(segments, 1u);
}

// An answer that is read whole (not streamed) costs one write: its chunk waits for the end message.
TEST_F(Dispatch, AWholeAnswerAndItsEndLeaveInOneWrite) {
  // A single whole body is expected to yield one chunk and one end. Unlike the streaming test, the
  // segments are counted after collect, so the end is included in the single segment.
  onRequest = FakeOllama::Answer(200, R"({"embedding":[0.5,1],"prompt_eval_count":2})");
  std::vector<std::string> got;
  std::uint32_t segments = 0;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    if (!co_await greet(p, "{}")) co_return;
    const std::uint32_t before = p.DataSegmentsIn();
    {
      const std::string msg = req("w1", "embeddings", R"({"model":"qwen:7b","prompt":"x"})");
      co_await p.Send(msg);
    }
    got = co_await collect(p, idSet("w1"));
    segments = p.DataSegmentsIn() - before;
    co_await p.Close(1000, "");
  });
  serve(broker);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(member(got[0], "t"), "chunk");
  EXPECT_EQ(member(got[1], "t"), "end");
  EXPECT_EQ(segments, 1u);
}

TEST_F(Dispatch, EveryRefusalReachesTheBrokerAsOneErr) {
  struct Case {
    std::string name, op, payload;
    FakeOllama::Handler ollama;
    std::string code, message;
  };
  // Op matching is case-sensitive. The pull case has no model yet still gets op_denied, so the op
  // is checked before the model. A model that is absent or not a string is reported with an empty
  // name. Model names must match exactly, tag included. A non-200 status from the model server
  // becomes ollama_error carrying the status.
  const Case kCases[] = {
      {"op in other case", "Chat", kChatPayload, nullptr, "op_denied", R"(op "Chat" not allowed)"},
      {"unknown op without model", "pull", "{}", nullptr, "op_denied", R"(op "pull" not allowed)"},
      {"no model", "generate", R"({"prompt":"x"})", nullptr, "model_unavailable", R"(model "" unavailable)"},
      {"model not a string", "generate", R"({"model":7})", nullptr, "model_unavailable",
       R"(model "" unavailable)"},
      {"model in other case", "chat", R"({"model":"Llama3:8b"})", nullptr, "model_unavailable",
       R"(model "Llama3:8b" unavailable)"},
      {"model missing its tag", "chat", R"({"model":"llama3"})", nullptr, "model_unavailable",
       R"(model "llama3" unavailable)"},
      {"status 404", "embeddings", R"({"model":"qwen:7b"})", FakeOllama::Answer(404, R"({"error":"no"})"),
       "ollama_error", "ollama status 404"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    onRequest = c.ollama;
    std::vector<std::string> got;
    FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
      if (!co_await greet(p, "{}")) co_return;
      {
        const std::string msg = req("e1", c.op, c.payload);
        co_await p.Send(msg);
      }
      const auto want2 = idSet("e1");
      got = co_await collect(p, want2);
      // Nothing else follows the err.
      if (auto extra = co_await p.ReadFor(100ms)) got.push_back(extra->text);
      co_await p.Close(1000, "");
    });
    serve(broker);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(member(got[0], "t"), "err");
    EXPECT_EQ(member(got[0], "code"), c.code);
    EXPECT_EQ(member(got[0], "message"), c.message);
  }
}

TEST_F(Dispatch, OverloadedWhileTheSlotIsHeldAndFreeAfterTheEnd) {
  // With max_concurrency 1, request a's stream still holds the only slot when b arrives, so b's
  // overloaded err is the very first message. The cancel for b must add nothing. c, sent after a's
  // end, must get the freed slot and end normally, giving exactly two ends.
  onRequest = FakeOllama::Stream(
      {FakeOllama::ChatLine("llama3:8b", "a"), FakeOllama::DoneLine("llama3:8b", 1, 2, 3, 4)}, 200ms);
  std::vector<std::string> got;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    if (!co_await greet(p, R"({"max_concurrency":1})")) co_return;
    {
      const std::string msg = req("a", "chat", kChatPayload);
      co_await p.Send(msg);
    }
    {
      const std::string msg = req("b", "chat", kChatPayload);
      co_await p.Send(msg);
    }
    co_await p.Send(R"({"t":"cancel","id":"b"})");  // refused requests cannot be cancelled: nothing happens
    const auto want3 = idSet("a", "b");
    auto first = co_await collect(p, want3);
    got.insert(got.end(), first.begin(), first.end());
    {
      const std::string msg = req("c", "chat", kChatPayload);
      co_await p.Send(msg);
    }
    const auto want4 = idSet("c");
    auto second = co_await collect(p, want4);
    got.insert(got.end(), second.begin(), second.end());
    co_await p.Close(1000, "");
  });
  serve(broker);
  // At least a's chunk, a's end, b's err and c's end; the number of chunks is not pinned.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], R"({"t":"err","id":"b","code":"overloaded","message":"gpu busy"})"
                    "\n");
  EXPECT_EQ(member(got.back(), "t"), "end");
  EXPECT_EQ(member(got.back(), "id"), "c");
  int ends = 0;
  for (const auto& m : got) ends += member(m, "t") == "end";
  EXPECT_EQ(ends, 2);
}

TEST_F(Dispatch, DeadlinesAndCancellation) {
  // Ollama either stalls before answering or streams one line every 100 ms for a long time.
  auto stall = [](const FakeOllama::Request&, FakeOllama::Reply& r) -> asio::awaitable<void> {
    co_await r.Hold();
  };
  auto slow = [](const FakeOllama::Request&, FakeOllama::Reply& r) -> asio::awaitable<void> {
    if (!co_await r.Start(200)) co_return;
    for (int i = 0; i < 200; ++i) {
      if (!co_await r.Send(FakeOllama::ChatLine("llama3:8b", "tok") + "\n")) co_return;
      if (!co_await r.Pause(100ms)) co_return;
    }
    co_await r.Finish();
  };
  struct Case {
    std::string name;
    FakeOllama::Handler ollama;
    std::string welcome;
    std::chrono::milliseconds cancelAfter;  // 0: no cancel
    std::string code;
    bool chunks;
  };
  // Deadlines come from req_timeout_ms in the welcome. The expected code differs by case: a
  // deadline gives timeout, a cancel before any answer gives ollama_error, and a cancel while
  // streaming gives timeout. The chunks field says whether anything must come before the err.
  const Case kCases[] = {
      {"deadline before the answer", stall, R"({"req_timeout_ms":300})", 0ms, "timeout", false},
      {"deadline while streaming", slow, R"({"req_timeout_ms":350})", 0ms, "timeout", true},
      {"cancel before the answer", stall, "{}", 200ms, "ollama_error", false},
      {"cancel while streaming", slow, "{}", 350ms, "timeout", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    onRequest = c.ollama;
    std::vector<std::string> got;
    std::chrono::steady_clock::duration took{};
    FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
      if (!co_await greet(p, c.welcome)) co_return;
      const auto start = std::chrono::steady_clock::now();
      {
        const std::string msg = req("x", "chat", kChatPayload);
        co_await p.Send(msg);
      }
      if (c.cancelAfter > 0ms) {
        co_await p.Pause(c.cancelAfter);
        co_await p.Send(R"({"t":"cancel","id":"x"})");
        co_await p.Send(R"({"t":"cancel","id":"x"})");  // a second cancel changes nothing
      }
      const auto want5 = idSet("x");
      got = co_await collect(p, want5);
      took = std::chrono::steady_clock::now() - start;
      co_await p.Close(1000, "");
    });
    serve(broker);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(member(got.back(), "t"), "err");
    EXPECT_EQ(member(got.back(), "code"), c.code);
    // More than one message means at least one chunk preceded the final err.
    EXPECT_EQ(got.size() > 1, c.chunks);
    EXPECT_LT(took, 5s);
  }
}

// The stream is finished before the cancel is sent, so the late cancel must add no err. Exactly
// two messages arrive, and the second is the end.
TEST_F(Dispatch, CancelAfterOllamaFinishedStillEnds) {
  onRequest = FakeOllama::Stream({FakeOllama::DoneLine("llama3:8b", 1, 1, 1, 1)});
  std::vector<std::string> got;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    if (!co_await greet(p, "{}")) co_return;
    {
      const std::string msg = req("x", "chat", kChatPayload);
      co_await p.Send(msg);
    }
    const auto want6 = idSet("x");
    got = co_await collect(p, want6);
    co_await p.Send(R"({"t":"cancel","id":"x"})");
    if (auto extra = co_await p.ReadFor(100ms)) got.push_back(extra->text);
    co_await p.Close(1000, "");
  });
  serve(broker);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(member(got[1], "t"), "end");
}

// 40 requests are sent against two slots, and each must end or be refused as overloaded. Then g1
// and g2 must both end, totalling 42. A leaked slot would refuse g1 or g2, and that refusal is not
// counted in the second loop. ends >= 4 means at least two of the flood ran besides g1 and g2.
TEST_F(Dispatch, AFloodBeyondTheLimitLeaksNoSlot) {
  onRequest = FakeOllama::Stream({FakeOllama::DoneLine("llama3:8b", 1, 1, 1, 1)}, 50ms);
  int overloaded = 0, ends = 0;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    if (!co_await greet(p, R"({"max_concurrency":2})")) co_return;
    std::set<std::string> ids;
    for (int i = 0; i < 40; ++i) {
      ids.insert("f" + std::to_string(i));
      {
        const std::string msg = req("f" + std::to_string(i), "chat", kChatPayload);
        co_await p.Send(msg);
      }
    }
    for (const auto& m : co_await collect(p, ids)) {
      overloaded += member(m, "code") == "overloaded";
      ends += member(m, "t") == "end";
    }
    // Both slots are free again.
    {
      const std::string msg = req("g1", "chat", kChatPayload);
      co_await p.Send(msg);
    }
    {
      const std::string msg = req("g2", "chat", kChatPayload);
      co_await p.Send(msg);
    }
    const auto want7 = idSet("g1", "g2");
    for (const auto& m : co_await collect(p, want7)) ends += member(m, "t") == "end";
    co_await p.Close(1000, "");
  });
  serve(broker);
  EXPECT_EQ(ends + overloaded, 42);
  EXPECT_GE(ends, 4);
}

// Each connection runs a fresh coroutine, and session numbers them. The first sends s1a and s1b,
// reads one message and drops the connection mid-stream. The second uses the same limit of two and
// must see no overloaded and only s2 ids, so the dropped session's requests released their slots.
// The 400 ms deadline ends the 5 s streams early.
TEST_F(Dispatch, SessionEndMidStreamThenANewSessionHasEverySlot) {
  auto slow = [](const FakeOllama::Request&, FakeOllama::Reply& r) -> asio::awaitable<void> {
    if (!co_await r.Start(200)) co_return;
    for (int i = 0; i < 100; ++i) {
      if (!co_await r.Send(FakeOllama::ChatLine("llama3:8b", "tok") + "\n")) co_return;
      if (!co_await r.Pause(50ms)) co_return;
    }
    co_await r.Finish();
  };
  onRequest = slow;
  int session = 0;
  std::vector<std::string> second;
  bool done = false;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    const int n = ++session;
    if (!co_await greet(p, R"({"max_concurrency":2,"req_timeout_ms":400})")) co_return;
    {
      const std::string msg = req("s" + std::to_string(n) + "a", "chat", kChatPayload);
      co_await p.Send(msg);
    }
    {
      const std::string msg = req("s" + std::to_string(n) + "b", "chat", kChatPayload);
      co_await p.Send(msg);
    }
    if (n == 1) {
      co_await p.ReadFor(1s);  // the first chunk
      p.Drop();
      co_return;
    }
    const auto want8 = idSet("s2a", "s2b");
    second = co_await collect(p, want8);
    done = true;
    co_await p.Close(1000, "");
  });
  // Runs until the second session sets done, since the test spans a reconnect.
  runLoopUntil(broker, [&] { return done; });
  for (const auto& m : second) EXPECT_NE(member(m, "code"), "overloaded");
  EXPECT_FALSE(second.empty());
  // Nothing of the first session's requests reached the second.
  for (const auto& m : second) EXPECT_EQ(member(m, "id").substr(0, 2), "s2");
}

// About 200 MiB is sent in 400 lines of over 512 KiB each while the broker has stopped reading.
// With a 300 ms write limit, the agent must end the session with an error well within the 20 s
// given to serve, checked as under 15 s, while the broker sits in its 30 s pause.
TEST_F(Dispatch, ABrokerThatStopsReadingEndsTheSessionAtTheWriteLimit) {
  timing.writeLimit = 300ms;
  const std::string big = FakeOllama::ChatLine("llama3:8b", std::string(512 * 1024, 'z'));
  onRequest = [big](const FakeOllama::Request&, FakeOllama::Reply& r) -> asio::awaitable<void> {
    if (!co_await r.Start(200)) co_return;
    for (int i = 0; i < 400; ++i)
      if (!co_await r.Send(big + "\n")) co_return;
    co_await r.Finish();
  };
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    if (!co_await greet(p, "{}")) co_return;
    p.StopReading();
    {
      const std::string msg = req("w", "chat", kChatPayload);
      co_await p.Send(msg);
    }
    co_await p.Pause(30s);
  });
  const auto start = std::chrono::steady_clock::now();
  Error err = serve(broker, 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_FALSE(err.text.empty());
}

}  // namespace
}  // namespace halvex::testing
