// The operator's tools with the real agent executable: the demo script, the dev broker's commands and
// the agent's notify messages.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <numeric>
#include <optional>
#include <regex>
#include <set>

#include "support.h"

namespace halvex::testing {
namespace {

// Falls back to the bare name when HALVEX_AGENT_BIN is unset; Proc hands the name to execve
// exactly as given.
std::string agentBin() {
  const char* p = std::getenv("HALVEX_AGENT_BIN");
  return p ? p : "halvex-agent";
}

// The messages of the agent's log lines, without their time stamps.
std::vector<std::string> logMessages(const std::string& log, const std::string& prefix = "") {
  // The prefix is stripped first, then the rest must be a date, a space, a time and a space before
  // the message is captured. Lines without the prefix or without that shape are dropped. For
  // example, with the prefix "agent | ", a stamped line ending in "agent stopped" yields "agent
  // stopped".
  static const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with(prefix)) continue;
    std::smatch m;
    const std::string rest = l.substr(prefix.size());
    if (std::regex_match(rest, m, kLine)) out.push_back(m[1]);
  }
  return out;
}

// Only the lines a static-token run with a reachable model server has; anything else is a line too many.
void expectOnlyKnownLines(const std::vector<std::string>& messages) {
  // Entries are matched as prefixes, so those ending in "session=" or ": " cover lines whose tails
  // change with the session or the close reason.
  static const char* const kKnown[] = {
      "Halvex agent 1.0.0 starting",
      "using static HX_ACCESS_TOKEN \xE2\x80\x94 dev mode, no enrollment/refresh",
      "connected: session=", "tunnel closed: ", "agent stopped"};
  for (const auto& m : messages) {
    bool known = false;
    // A message passes when any known entry is its prefix. Each unknown message gets its own
    // failure, so every extra line is reported, not only the first.
    for (const char* k : kKnown) known = known || m.starts_with(k);
    EXPECT_TRUE(known) << "unexpected log line: " << m;
  }
}

std::string brokerURL(const Proc& broker) {
  // Stack starts the broker with --port 0, so the port is known only from this announcement on
  // standard output. The capture group holds the whole ws URL.
  static const std::regex kURL(R"(listening on (ws://127\.0\.0\.1:\d+/agent))");
  std::smatch m;
  std::string out;
  // The whole output file is reread on each poll until the announcement appears or 20 s pass. m
  // points into out, so out must stay alive until m[1] is copied below.
  eventually(
      [&] {
        out = broker.Out();
        return std::regex_search(out, m, kURL);
      },
      20s);
  // An empty string tells Stack that the broker never announced itself.
  return m.empty() ? std::string() : std::string(m[1]);
}

TEST(Operator, DemoStreamsOneAnswerAndStopsEverythingItStarted) {
  // This must come before any process or thread is started. It either moves the test into a
  // private network namespace or takes the host's port under a lock, and sets a skip reason when a
  // server already holds that port.
  OllamaPort port;
  if (!port.skipReason().empty()) GTEST_SKIP() << port.skipReason();
  Proc demo(HALVEX_SOURCE_DIR "/scripts/demo", {}, {"HALVEX_DEMO_BUILD_DIR=" HALVEX_BUILD_DIR});
  const int status = demo.Wait(90s);
  const std::string out = demo.Out(), err = demo.Err();
  ASSERT_EQ(status, 0) << out << err;

  EXPECT_NE(out.find("agent connected: id=00000000-0000-0000-0000-000000000000 version=1.0.0 gpu=\"unknown\" "
                     "models=[halvex-standin:latest]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[r1] chat -> halvex-standin:latest: "), std::string::npos) << out;
  EXPECT_NE(out.find("[r1] This is halvex-standin-ollama, a stand-in for Ollama"), std::string::npos) << out;
  std::smatch m;
  // The request must end with an end line whose two token counts are both positive; [1-9]\d* rules
  // out zero.
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex(R"(\[r1\] end: prompt_tokens=[1-9]\d* eval_tokens=([1-9]\d*))")))
      << out;
  EXPECT_NE(err.find("stand-in | halvex-standin-ollama: STAND-IN for Ollama"), std::string::npos) << err;

  // The agent's log beside the answer, every line labelled.
  const auto log = logMessages(err, "agent | ");
  // front() and back() below read from this log, so its size is checked first.
  ASSERT_GE(log.size(), 5u) << err;
  EXPECT_EQ(log.front(), "Halvex agent 1.0.0 starting");
  EXPECT_NE(std::find(log.begin(), log.end(), "connected: session=dev-1 max_concurrency=2"), log.end())
      << err;
  EXPECT_EQ(log.back(), "agent stopped");
  expectOnlyKnownLines(log);
  // The demo script's token must appear in neither stream.
  EXPECT_EQ((out + err).find("dev-demo-token"), std::string::npos) << "the token is shown";

  // Only in a private namespace is every other process one the demo started; on the host,
  // unrelated processes would show up in neighbours().
  if (port.isPrivate()) {
    EXPECT_TRUE(eventually([] { return neighbours().empty(); }, 5s)) << "the demo left processes running";
  }
  EXPECT_TRUE(eventually([] { return tcpPortFree(11434); }, 5s)) << "the stand-in is still running";
}

// The agent with the stand-in and the dev broker, started by a test.
class Stack {
 public:
  Stack(std::vector<std::string> brokerArgs, std::vector<std::string> agentEnv, const std::string& tokenMs) {
    standin.emplace(HALVEX_STANDIN_BIN, std::vector<std::string>{"--port", "11434", "--token-ms", tokenMs});
    ok = standin->WaitOut("STAND-IN for Ollama on http://127.0.0.1:11434", 20s);
    if (!ok) return;
    // Port 0 lets the system choose a free port, which brokerURL reads back. The test's own
    // arguments follow it.
    brokerArgs.insert(brokerArgs.begin(), {"--port", "0"});
    // The last argument gives the broker a stdin pipe, so tests can type prompts and slash
    // commands into it.
    broker.emplace(HALVEX_DEVBROKER_BIN, brokerArgs, std::vector<std::string>{}, true);
    url = brokerURL(*broker);
    ok = !url.empty();
    if (!ok) return;
    agentEnv.push_back("HX_BROKER_URL=" + url);
    // A static token puts the agent in the run whose log lines expectOnlyKnownLines accepts.
    agentEnv.push_back("HX_ACCESS_TOKEN=operator-test-token");
    agent.emplace(agentBin(), std::vector<std::string>{}, agentEnv);
  }
  // Joins the output of every process that was started, for failure messages; only the agent's
  // standard error is included.
  std::string dump() const {
    std::string d = "--- broker\n" + (broker ? broker->Out() + broker->Err() : "") + "--- agent\n" +
                    (agent ? agent->Err() : "") + "--- stand-in\n" +
                    (standin ? standin->Out() + standin->Err() : "");
    return d;
  }

  bool ok = false;
  std::string url;
  std::optional<Proc> standin, broker, agent;
};

TEST(Operator, DevBrokerCancelsAndClosesWith4401AgainstTheAgent) {
  OllamaPort port;
  if (!port.skipReason().empty()) GTEST_SKIP() << port.skipReason();
  // A 60 ms gap per token keeps the answer streaming long enough for /cancel to arrive in the
  // middle of it.
  Stack s({"--max-concurrency", "2"}, {"HX_AGENT_ID=ops-1", "HX_GPU=Test GPU"}, "60");
  ASSERT_TRUE(s.ok) << s.dump();
  Proc& broker = *s.broker;
  ASSERT_TRUE(broker.WaitOut("welcome: session=dev-1", 20s)) << s.dump();
  EXPECT_NE(broker.Out().find(
                "agent connected: id=ops-1 version=1.0.0 gpu=\"Test GPU\" models=[halvex-standin:latest]"),
            std::string::npos)
      << s.dump();

  broker.Write("tell me a long story\n");
  ASSERT_TRUE(broker.WaitOut("[r1] This is", 20s)) << s.dump();
  broker.Write("/cancel r1\n");
  // The cancelled request must end with an err line and never with a normal end line.
  ASSERT_TRUE(broker.WaitOut("[r1] err timeout: ", 10s)) << s.dump();
  EXPECT_EQ(broker.Out().find("[r1] end:"), std::string::npos);

  // The close code and reason are typed as a broker command; the agent must log the closed tunnel
  // with that code and then reconnect.
  broker.Write("/close 4401 token expired\n");
  ASSERT_TRUE(s.agent->WaitErr("tunnel closed: ", 10s)) << s.dump();
  EXPECT_NE(s.agent->Err().find("4401"), std::string::npos) << s.dump();
  // The agent comes back after its first back-off wait and is welcomed as a new session.
  ASSERT_TRUE(broker.WaitOut("welcome: session=dev-2", 15s)) << s.dump();
  // Exactly two connections: the first one and the one after the forced close.
  EXPECT_EQ(count(broker.Out(), "agent connected: id=ops-1"), 2u);

  broker.Write("and a short one\n");
  ASSERT_TRUE(broker.WaitOut("[r2] end: prompt_tokens=", 20s)) << s.dump();
  // Closing stdin ends the broker's input; its exit status of 1 reports that a request, here r1,
  // failed.
  broker.CloseStdin();
  EXPECT_EQ(broker.Wait(10s), 1) << "the cancelled request counts as failed\n" << s.dump();

  // The signal goes to the agent alone, not to its group; a clean stop exits with 0.
  s.agent->Signal(SIGTERM);
  EXPECT_EQ(s.agent->Wait(10s), 0) << s.dump();
  const auto log = logMessages(s.agent->Err());
  expectOnlyKnownLines(log);
  // The static token must not be written into the agent's log.
  EXPECT_EQ(s.agent->Err().find("operator-test-token"), std::string::npos);
}

// A datagram socket in the place of the service manager's.
class NotifySocket {
 public:
  // Binds a Unix datagram socket at a fresh temporary path, and the agent is pointed at it through
  // NOTIFY_SOCKET. The copy leaves the last byte of sun_path untouched, and the zeroed sockaddr_un
  // supplies the terminating zero there.
  NotifySocket() : dir_(makeTempDir("halvex-notify")) {
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // Removing the directory also removes the socket file bound inside it.
  ~NotifySocket() {
    ::close(fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }
  // Collects what has arrived; true once a message starting with `prefix` is among all collected.
  bool waitFor(const std::string& prefix, std::chrono::nanoseconds limit) {
    return eventually(
        [&] {
          // Drains on every poll so that messages arriving during the wait are seen. messages
          // keeps growing across calls, so a match collected earlier also counts.
          drain();
          for (const auto& m : messages)
            if (m.starts_with(prefix)) return true;
          return false;
        },
        limit);
  }
  // Reads every queued datagram without blocking, storing one message per datagram. It returns at
  // the first recv failure, which with MSG_DONTWAIT includes an empty queue.
  void drain() {
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return;
      messages.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }
  std::vector<std::string> messages;

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

TEST(Operator, AgentTellsTheServiceManagerItsStateAndLogsNothingMore) {
  OllamaPort port;
  if (!port.skipReason().empty()) GTEST_SKIP() << port.skipReason();
  NotifySocket notify;
  // The broker gets three slots and the positional "a question", and r1 then runs without anything
  // being typed on stdin. The 5 ms token gap ends the answer quickly.
  Stack s({"--max-concurrency", "3", "a question"}, {"NOTIFY_SOCKET=" + notify.path()}, "5");
  ASSERT_TRUE(s.ok) << s.dump();
  ASSERT_TRUE(s.broker->WaitOut("[r1] end: ", 20s)) << s.dump();
  // After r1 ends, the agent reports that none of the three slots the broker allowed is busy.
  ASSERT_TRUE(notify.waitFor("STATUS=connected, 0/3", 5s));
  s.broker->Write("/close 4401\n");
  ASSERT_TRUE(notify.waitFor("STATUS=reconnecting", 10s)) << s.dump();
  ASSERT_TRUE(s.broker->WaitOut("welcome: session=dev-2", 15s)) << s.dump();
  // Waits for the third idle report: before r1, after r1 and after the reconnect. accumulate joins
  // all the messages so that count sees each one.
  ASSERT_TRUE(eventually(
      [&] {
        notify.drain();
        return count(std::accumulate(notify.messages.begin(), notify.messages.end(), std::string()),
                     "STATUS=connected, 0/3 slots busy") >= 3;
      },
      5s));
  s.agent->Signal(SIGTERM);
  ASSERT_EQ(s.agent->Wait(10s), 0) << s.dump();
  notify.drain();

  // The full sequence of notifications in order, each matched by prefix. "reconnecting in 1 s" is
  // the first back-off wait after the 4401 close.
  const std::vector<std::string> expected = {
      "READY=1\nSTATUS=connecting to the broker",
      "STATUS=connected, 0/3 slots busy",
      "STATUS=connected, 1/3 slots busy",
      "STATUS=connected, 0/3 slots busy",
      "STATUS=reconnecting in 1 s: read: websocket closed: status 4401",
      "STATUS=connected, 0/3 slots busy",
      "STOPPING=1\nSTATUS=stopping",
  };
  // The sizes must match exactly, so a repeated or extra status update fails the test.
  ASSERT_EQ(notify.messages.size(), expected.size()) << ::testing::PrintToString(notify.messages);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(notify.messages[i].starts_with(expected[i]))
        << notify.messages[i] << " is not " << expected[i];
  }

  const auto log = logMessages(s.agent->Err());
  expectOnlyKnownLines(log);
  // Two sessions: the first connection and the one after the forced close.
  EXPECT_EQ(count(s.agent->Err(), "connected: session="), 2u);
  EXPECT_EQ(log.back(), "agent stopped");
}

TEST(Operator, ToolsRefuseBadFlagsAndBusyPorts) {
  struct Case {
    std::string bin;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // A port this test holds.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding with port 0 in a zeroed address lets the system pick a free loopback port. listen
  // keeps that port taken, so the tools' own bind to it fails, and getsockname reads back which
  // port was picked.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy = std::to_string(ntohs(a.sin_port));

  // Help exits with 0, bad flags with 2 and a busy port with 1. Each case checks the status and
  // looks for the expected text in either stream.
  const Case kCases[] = {
      {HALVEX_DEVBROKER_BIN, {"--help"}, 0, "usage: halvex-devbroker"},
      {HALVEX_DEVBROKER_BIN, {"--port", "x"}, 2, "--port needs a number"},
      {HALVEX_DEVBROKER_BIN, {"--port", "70000"}, 2, "--port is out of range"},
      {HALVEX_DEVBROKER_BIN, {"--bogus", "1"}, 2, "unknown flag --bogus"},
      {HALVEX_DEVBROKER_BIN, {"--model"}, 2, "--model needs a value"},
      {HALVEX_DEVBROKER_BIN, {"--port", busy}, 1, "cannot listen on 127.0.0.1:" + busy},
      {HALVEX_STANDIN_BIN, {"--help"}, 0, "usage: halvex-standin-ollama"},
      {HALVEX_STANDIN_BIN, {"--token-ms=-1"}, 2, "--token-ms needs a number from 0 to 60000"},
      {HALVEX_STANDIN_BIN, {"prompt"}, 2, "unknown argument prompt"},
      {HALVEX_STANDIN_BIN, {"--port", busy}, 1, "cannot listen on 127.0.0.1:" + busy},
  };
  for (const Case& c : kCases) {
    // The trace names the binary and its arguments of whichever case fails.
    SCOPED_TRACE(c.bin + " " + ::testing::PrintToString(c.args));
    Proc p(c.bin, c.args);
    EXPECT_EQ(p.Wait(20s), c.status);
    EXPECT_NE((p.Out() + p.Err()).find(c.says), std::string::npos) << p.Out() << p.Err();
  }
  ::close(holder);
}

}  // namespace
}  // namespace halvex::testing
