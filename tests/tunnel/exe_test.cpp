/*
 * Runs the built agent executable as a child process and checks what is visible from outside:
 * version output, the log format with UTC timestamps, the hello it sends to a fake broker, and how
 * it stops on signals. Agent forks, sends the child's stderr and stdout into files in a temporary
 * directory, and execs the binary with only the given environment. The tests poll those files and
 * the exit status. Every given environment value is passed to fakes::RememberSecretsInEnv, and the
 * destructor checks both output files with ExpectNoSecrets before deleting the directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fakes/fake_broker.h"
#include "fakes/secrets.h"

namespace halvex::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeBroker;

std::string agentBin() {
  const char* p = std::getenv("HALVEX_AGENT_BIN");
  // execve does not search PATH, so the bare fallback name resolves relative to the working
  // directory.
  return p ? p : "halvex-agent";
}

// The agent executable as a child process with its own environment; stderr and stdout go to files.
class Agent {
 public:
  Agent(std::vector<std::string> args, std::vector<std::string> env) {
    char tmpl[] = "/tmp/halvex-exe-XXXXXX";
    // mkdtemp replaces the X's in tmpl in place, and dir_ copies the resulting unique name.
    dir_ = ::mkdtemp(tmpl);
    for (const auto& e : env) {
      const auto eq = e.find('=');
      // Only entries of the form NAME=value are registered.
      if (eq != std::string::npos) fakes::RememberSecretsInEnv(e.substr(0, eq), e.substr(eq + 1));
    }
    pid_ = ::fork();
    // In the child, the output files are opened after the fork and duplicated over descriptors 2
    // and 1. If execve fails, _exit(127) ends the child without running the parent's destructors
    // or atexit handlers.
    if (pid_ == 0) {
      int err = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int out = ::open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      ::dup2(out, 1);
      std::vector<char*> argv{const_cast<char*>(agentBin().c_str())};
      // argv[0] points into this static string, whose buffer stays valid up to execve.
      static std::string bin = agentBin();
      argv[0] = bin.data();
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      // The child gets only these entries, so PATH, TZ and everything else from the test's
      // environment are absent unless passed.
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Agent() {
    // A child not yet reaped by wait is killed and reaped here, so the output files are complete
    // before they are checked.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fakes::ExpectNoSecrets(file("stderr") + file("stdout"), "the agent's output");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not end within the limit.
  int wait(std::chrono::nanoseconds limit) {
    // Polls every 10 ms with WNOHANG. Death by a signal gives 128 plus its number, for example 137
    // for SIGKILL (9). Marking exited_ keeps the destructor from signalling a reaped pid.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  std::string file(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    std::istringstream in(file("stderr"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool waitForLog(const std::string& part, std::chrono::nanoseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Rereads the whole stderr file on every poll.
      if (file("stderr").find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A line must start with YYYY/MM/DD HH:MM:SS and a space, and group 7 is the message. The stamp
// plus space is 20 characters, which is why substr(20) yields the message.
const std::regex kStamp(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$)");

TEST(Executable, VersionPrintsTwoLinesAndTouchesNothing) {
  // -version alone and followed by -enroll must both exit 0 with exactly these two stdout lines
  // and an empty stderr.
  for (std::vector<std::string> args : {std::vector<std::string>{"-version"}, {"-version", "-enroll", "x"}}) {
    Agent a(args, {"HX_BROKER_URL=ws://127.0.0.1:1/agent", "HX_UPDATE_URL=http://127.0.0.1:1/m"});
    ASSERT_EQ(a.wait(10s), 0);
    EXPECT_EQ(a.file("stdout"), "halvex-agent 1.0.0\nauto-update: false (0 release key(s))\n");
    EXPECT_EQ(a.file("stderr"), "");
  }
}

// Shared between the broker coroutine on the loop thread and the test thread: hellos is atomic,
// and hello is guarded by mu.
struct Seen {
  std::atomic<int> hellos{0};
  std::mutex mu;
  std::string hello;
};

TEST(Executable, StaticTokenRunLogsInUtcAndStopsOnSigterm) {
  auto seen = std::make_shared<Seen>();
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  FakeBroker broker(ioc.get_executor(), [seen](FakeBroker::Peer& p) -> asio::awaitable<void> {
    // The first message is taken as the hello. The reply names the session, and the loop then
    // reads until the peer closes.
    auto h = co_await p.Read();
    if (!h) co_return;
    {
      std::lock_guard lock(seen->mu);
      seen->hello = h->text;
    }
    ++seen->hellos;
    co_await p.Send(R"({"session":"exe-1","max_concurrency":2})");
    while (co_await p.Read()) {
    }
  });
  // The loop needs its own thread because Agent::wait and waitForLog block the test thread with
  // sleeps.
  std::thread loop([&] { ioc.run(); });

  // Neither spelling may act as the version flag: each run must connect and log normally.
  for (const char* word : {"--version", "-VERSION"}) {
    SCOPED_TRACE(word);
    const int before = seen->hellos;
    Agent a({word}, {"HX_BROKER_URL=" + broker.url(), "HX_ACCESS_TOKEN=static-tok", "HX_AGENT_ID=exe-agent",
                     "TZ=Pacific/Kiritimati", "HX_SECRET_FILE=/nonexistent/secret.json"});
    ASSERT_TRUE(a.waitForLog("connected: session=exe-1 max_concurrency=2", 20s)) << a.file("stderr");
    EXPECT_EQ(seen->hellos, before + 1);
    a.signal(SIGTERM);
    ASSERT_EQ(a.wait(10s), 0);
    auto lines = a.logLines();
    ASSERT_GE(lines.size(), 4u);
    std::vector<std::string> messages;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    for (const auto& l : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, kStamp)) << l;
      EXPECT_EQ(std::stoi(m[1]), utc.tm_year + 1900);
      // Compared with the test's own UTC clock, with a tolerance that accepts a run crossing an
      // hour boundary.
      EXPECT_LE(std::abs(std::stoi(m[4]) - utc.tm_hour) % 23, 1) << "hour is not UTC: " << l;
      messages.push_back(m[7]);
    }
    EXPECT_EQ(messages[0], "Halvex agent 1.0.0 starting");
    EXPECT_EQ(messages[1], "using static HX_ACCESS_TOKEN \xE2\x80\x94 dev mode, no enrollment/refresh");
    EXPECT_EQ(messages.back(), "agent stopped");
    // rfind at position 0 tests a prefix: the second-to-last message must start with "tunnel
    // closed: ".
    EXPECT_EQ(messages[messages.size() - 2].rfind("tunnel closed: ", 0), 0u);
    for (const auto& m : messages) {
      EXPECT_EQ(m.find("static-tok"), std::string::npos) << "token in the log";
      EXPECT_EQ(m.find("secret"), std::string::npos) << "secret store used in static-token mode";
    }
    std::lock_guard lock(seen->mu);
    // The hello must carry the token and agent_id next to each other, in that order.
    EXPECT_NE(seen->hello.find(R"("token":"static-tok","agent_id":"exe-agent")"), std::string::npos);
  }
  // Releasing the guard and stopping the context lets run return, so join does not block.
  work.reset();
  ioc.stop();
  loop.join();
}

TEST(Executable, SignalsDuringTheBackOffWaitStopPromptly) {
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice);
    // Nothing is expected to answer on port 1, so the agent logs a closed tunnel and goes into its
    // back-off wait.
    Agent a({}, {"HX_BROKER_URL=ws://127.0.0.1:1/agent", "HX_ACCESS_TOKEN=t"});
    ASSERT_TRUE(a.waitForLog("tunnel closed: ", 10s)) << a.file("stderr");
    // Gives the agent time to enter the wait after logging.
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    if (twice) {
      a.signal(SIGINT);
      a.signal(SIGINT);
    } else {
      a.signal(SIGTERM);
    }
    ASSERT_EQ(a.wait(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    auto lines = a.logLines();
    ASSERT_FALSE(lines.empty());
    // substr(20) strips the timestamp and its trailing space.
    EXPECT_EQ(lines.back().substr(20), "agent stopped");
  }
}

}  // namespace
}  // namespace halvex::testing
