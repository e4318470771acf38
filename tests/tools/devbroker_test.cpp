/*
 * Runs a dev broker end to end inside one io_context and plays the agent with the real WebSocket
 * client. The fixture starts a Broker on a port the system picks, gathers everything the broker
 * prints into out, and records the status it would exit with in exitStatus. Every network step
 * goes through drive or settle, which turn the io_context until an awaitable finishes or a
 * predicate holds, or give up after a time limit. Tests must call start before connect, because
 * connect needs the broker's port, and must read the welcome before any request.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "fakes/drive.h"
#include "json/json.h"
#include "net/context.h"
#include "net/websocket.h"
#include "proto/frames.h"
#include "tools/devbroker/broker.h"

namespace halvex::devbroker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The dev broker in this process, with an agent played by the agent's own WebSocket client.
class DevBrokerTest : public ::testing::Test {
 protected:
  void start(Options opts) {
    // Port 0 makes the system choose a free port, which connect then reads back through Port().
    // This keeps tests from colliding on a fixed port.
    opts.port = 0;
    // Both callbacks capture this. The first appends what the broker prints to out, and the second
    // stores the exit status, so tests can assert on text and status without a terminal or a real
    // process exit.
    broker.emplace(
        ioc.get_executor(), std::move(opts), [this](std::string_view s) { out += s; },
        [this](int status) { exitStatus = status; });
  }

  template <class T>
  std::optional<T> drive(asio::awaitable<T> a, std::chrono::milliseconds limit = 5s) {
    // Callers treat an empty optional as the awaitable not finishing within limit, as the "dial
    // hung" and "read hung" messages show.
    return fakes::Drive(ioc, std::move(a), limit);
  }

  bool settle(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    // Tests use the returned flag where the broker only prints and sends the agent nothing to
    // read, so there is no message to wait on.
    return fakes::Settle(ioc, pred, limit);
  }

  // Dials the broker and says hello with these models.
  void connect(const std::string& models = R"(["m1","m2"])") {
    std::string url = "ws://127.0.0.1:" + std::to_string(broker->Port()) + "/agent";
    auto dialed = drive(net::DialWebSocket(root, std::move(url), net::DialOptions{}));
    // The failure message tells a refused dial, which carries the dial error's text, apart from a
    // dial that never finished.
    ASSERT_TRUE(dialed && dialed->ok()) << (dialed ? dialed->error().text : "dial hung");
    conn = std::move(**dialed);
    // The models text is spliced in raw, so a caller can pass any JSON value, such as null. The
    // message ends in a newline, like the broker's own messages.
    send(R"({"t":"hello","protocol":1,"token":"tok","agent_id":"agent-7","agent_version":"1.0.0",)"
         R"("capabilities":{"models":)" +
         models + R"(,"gpu":"test gpu","vram_mb":0,"max_concurrency":1}})" + "\n");
  }

  void send(const std::string& text) {
    auto st = drive(conn->Write(root, text));
    ASSERT_TRUE(st && st->ok());
  }

  // The next message from the broker, parsed; the error when reading failed.
  Result<std::string> read() {
    auto msg = drive(conn->Read(root));
    // A read that never completes becomes an error instead of a stall, so a silent broker fails
    // the test within drive's limit.
    if (!msg) return Error("read hung");
    return std::move(*msg);
  }

  json::Value parsed(const std::string& text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v) << text;
    // On bad JSON the EXPECT records the failure and an empty value comes back, so the test goes
    // on and reports its other mismatches.
    return v ? std::move(*v) : json::Value{};
  }

  static std::string str(const json::Value& v, std::string_view name) {
    const json::Value* m = v.Find(name);
    // A missing member and a non-string member both become "<absent>", which then shows up in the
    // failing EXPECT_EQ.
    return m && m->type == json::Type::string ? m->str : std::string("<absent>");
  }

  asio::io_context ioc;
  net::ContextPtr root = net::Context::Background(ioc.get_executor());
  std::optional<Broker> broker;
  std::unique_ptr<net::WsConn> conn;
  std::string out;
  std::optional<int> exitStatus;
};

// Runs one agent session from welcome to exit. The options reach the welcome unchanged, and the
// first announced model is used because none is chosen. The second command-line prompt is sent
// only after r1 ends, /cancel targets the last request, and /close sends a chosen status and
// reason. The exit status is 1 because r2 ended with err.
TEST_F(DevBrokerTest, WelcomesSendsPromptsInTurnShowsAnswersCancelsAndCloses) {
  Options o;
  o.maxConcurrency = 3;
  o.heartbeatMs = 1500;
  o.reqTimeoutMs = 9000;
  o.prompts = {"first prompt", "second prompt"};
  start(o);
  connect();

  // The hello is shown before the welcome goes out.
  auto welcome = read();
  ASSERT_TRUE(welcome.ok()) << welcome.error().text;
  EXPECT_NE(out.find("agent connected: id=agent-7 version=1.0.0 gpu=\"test gpu\" models=[m1, m2]"),
            std::string::npos)
      << out;
  auto w = proto::DecodeWelcome(*welcome);
  ASSERT_TRUE(w.ok());
  // The first session this broker accepts is named dev-1.
  EXPECT_EQ(w->Session, "dev-1");
  EXPECT_EQ(w->MaxConcurrency, 3);
  EXPECT_EQ(w->HeartbeatMs, 1500);
  EXPECT_EQ(w->ReqTimeoutMs, 9000);

  auto first = read();
  ASSERT_TRUE(first.ok());
  auto r1 = proto::DecodeReq(*first);
  ASSERT_TRUE(r1.ok()) << *first;
  EXPECT_EQ(r1->ID, "r1");
  EXPECT_EQ(r1->Op, "chat");
  const json::Value p1 = parsed(r1->Payload);
  EXPECT_EQ(str(p1, "model"), "m1") << "without --model the first announced model is asked for";
  ASSERT_NE(p1.Find("messages"), nullptr);
  EXPECT_EQ(str(p1.Find("messages")->items.at(0), "content"), "first prompt");

  // The agent's heartbeat is answered.
  send("{\"t\":\"ping\"}\n");
  auto pong = read();
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(*pong, "{\"t\":\"pong\"}\n");

  send(R"({"t":"chunk","id":"r1","delta":{"message":{"role":"assistant","content":"Hel"},"done":false}})");
  send(R"({"t":"chunk","id":"r1","delta":{"message":{"role":"assistant","content":"lo"},"done":false}})");
  // The test waits for the joined text before sending end. This shows that "Hel" and "lo" were
  // printed on one line with nothing between them.
  ASSERT_TRUE(settle([&] { return out.find("[r1] Hello") != std::string::npos; })) << out;
  send(
      R"({"t":"end","id":"r1","usage":{"prompt_tokens":5,"eval_tokens":2,"total_duration_ns":3000000,"eval_duration_ns":2000000}})");

  auto second = read();
  ASSERT_TRUE(second.ok());
  auto r2 = proto::DecodeReq(*second);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->ID, "r2");
  const auto endAt = out.find("[r1] end: prompt_tokens=5 eval_tokens=2");
  const auto r2At = out.find("[r2] chat -> m1: second prompt");
  ASSERT_NE(endAt, std::string::npos) << out;
  ASSERT_NE(r2At, std::string::npos) << out;
  // Comparing positions in out shows that r2 was sent only after r1's end was printed.
  EXPECT_LT(endAt, r2At) << "command-line prompts go one at a time";

  broker->Input("/cancel");
  auto cancel = read();
  ASSERT_TRUE(cancel.ok());
  // /cancel without an id uses the latest request sent, r2, which is still open.
  EXPECT_EQ(*cancel, "{\"t\":\"cancel\",\"id\":\"r2\"}\n") << "the last request sent is the default";
  send(R"({"t":"err","id":"r2","code":"timeout","message":"context canceled"})");
  ASSERT_TRUE(settle([&] { return out.find("[r2] err timeout: context canceled") != std::string::npos; }))
      << out;

  // 4401 lies in the range RFC 6455 leaves to applications. The rest of the line becomes the close
  // reason, which reaches the agent in its read error.
  broker->Input("/close 4401 token expired");
  auto closed = read();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().closeStatus, 4401);
  EXPECT_NE(closed.error().text.find("token expired"), std::string::npos) << closed.error().text;
  ASSERT_TRUE(settle([&] {
    return out.find("agent disconnected from dev-1: closed by this broker with status 4401") !=
           std::string::npos;
  })) << out;

  // Closing the agent alone does not end the broker. The exit status appears only after
  // InputEnded.
  EXPECT_FALSE(exitStatus);
  broker->InputEnded();
  ASSERT_TRUE(settle([&] { return exitStatus.has_value(); }));
  EXPECT_EQ(*exitStatus, 1) << "a request ended with an error";
}

// Typed lines are trimmed and sent at once, without waiting for earlier requests to end. A line
// typed before any agent connects is queued. The model and op from the options replace the
// defaults even when the hello lists models as null.
TEST_F(DevBrokerTest, TypedPromptsGoAtOnceAndWaitForAnAgent) {
  Options o;
  o.model = "chosen:7b";
  o.op = "generate";
  start(o);
  broker->Input("  early bird  ");
  EXPECT_NE(out.find("queued until an agent connects"), std::string::npos) << out;
  // With null models the agent announces none, so only o.model can name the model.
  connect(R"(null)");
  ASSERT_TRUE(read().ok());  // welcome
  broker->Input("second");
  for (const char* want : {"early bird", "second"}) {
    auto msg = read();
    ASSERT_TRUE(msg.ok());
    auto req = proto::DecodeReq(*msg);
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(req->Op, "generate");
    const json::Value p = parsed(req->Payload);
    EXPECT_EQ(str(p, "model"), "chosen:7b");
    EXPECT_EQ(str(p, "prompt"), want);
  }

  // Commands that cannot be carried out say so and send nothing.
  struct Case {
    std::string_view line, says;
  };
  // 1005 is a status RFC 6455 reserves and never sent on the wire. 70000 does not fit in a 16-bit
  // close status, and x is not a number.
  const Case kCases[] = {
      {"/close 1005", "not a close status a broker may send: 1005"},
      {"/close 70000", "not a close status a broker may send: 70000"},
      {"/close x", "not a close status a broker may send: x"},
      {"/frobnicate", "unknown command /frobnicate"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    broker->Input(c.line);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  // Ending r1 and r2 leaves no request open and none failed, which is why the exit status below is
  // 0.
  send(R"({"t":"end","id":"r1","usage":{}})");
  send(R"({"t":"end","id":"r2","usage":{}})");
  ASSERT_TRUE(settle([&] { return out.find("[r2] end:") != std::string::npos; })) << out;

  // The connection is still up: the agent gets the goodbye close when input ends.
  broker->InputEnded();
  auto closed = read();
  ASSERT_FALSE(closed.ok());
  // 1001 is the WebSocket going-away status.
  EXPECT_EQ(closed.error().closeStatus, 1001);
  ASSERT_TRUE(settle([&] { return exitStatus.has_value(); }));
  EXPECT_EQ(*exitStatus, 0);
}

// A request still streaming when the agent drops is reported as lost and makes the exit status 1.
// The broker also ends the partial output line before printing the disconnect message.
TEST_F(DevBrokerTest, AnswersLostWithTheConnectionCountAsFailures) {
  Options o;
  o.prompts = {"one"};
  start(o);
  connect();
  ASSERT_TRUE(read().ok());  // welcome
  ASSERT_TRUE(read().ok());  // r1
  send(R"({"t":"chunk","id":"r1","delta":{"response":"partial"}})");
  ASSERT_TRUE(settle([&] { return out.find("[r1] partial") != std::string::npos; })) << out;
  // CloseNow drops the connection from the agent's side while r1 has had a chunk but no end.
  conn->CloseNow();
  ASSERT_TRUE(settle([&] {
    return out.find("[r1] lost: the connection ended before the answer did") != std::string::npos;
  })) << out;
  broker->InputEnded();
  ASSERT_TRUE(settle([&] { return exitStatus.has_value(); }));
  EXPECT_EQ(*exitStatus, 1);
  // The streamed text's line was ended before the status line.
  EXPECT_NE(out.find("[r1] partial\nagent disconnected"), std::string::npos) << out;
}

}  // namespace
}  // namespace halvex::devbroker
