#pragma once

// Child processes and a private network for the tests that run the executables together.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/private_network.h"
#include "fakes/secrets.h"

extern char** environ;

namespace halvex::testing {

using namespace std::chrono_literals;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string makeTempDir(const char* stem) {
  std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// Polls until pred holds or the limit passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One child process. It gets this process's environment without HX_ variables and NOTIFY_SOCKET, plus
// `env`; standard output and error go to files, standard input is a pipe or /dev/null.
class Proc {
 public:
  Proc(std::string bin, std::vector<std::string> args, std::vector<std::string> env = {},
       bool stdinPipe = false)
      : dir_(makeTempDir("halvex-proc")), bin_(bin) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view kv = *e;
      if (kv.starts_with("HX_") || kv.starts_with("NOTIFY_SOCKET=")) continue;
      envs.emplace_back(kv);
    }
    for (auto& e : env) {
      if (const auto eq = e.find('='); eq != std::string::npos)
        fakes::RememberSecretsInEnv(std::string_view(e).substr(0, eq), std::string_view(e).substr(eq + 1));
      envs.push_back(std::move(e));
    }
    int in[2] = {-1, -1};
    if (stdinPipe && ::pipe2(in, O_CLOEXEC) != 0) in[0] = in[1] = -1;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int input = stdinPipe ? in[0] : ::open("/dev/null", O_RDONLY);
      ::dup2(input, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // Its own process group, so a signal to the group reaches whatever it starts.
      ::setpgid(0, 0);
      std::vector<char*> argv{bin.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (stdinPipe) {
      ::close(in[0]);
      stdin_ = in[1];
    }
  }
  ~Proc() {
    CloseStdin();
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fakes::ExpectNoSecrets(Out() + Err(), "the output of " + bin_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  void SignalGroup(int sig) const { ::kill(-pid_, sig); }

  void Write(std::string_view text) const {
    while (!text.empty()) {
      const auto n = ::write(stdin_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The exit status (128 + the signal for a signal death), or -1 when it did not end within the limit.
  int Wait(std::chrono::nanoseconds limit) {
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::string Out() const { return readFile(dir_ + "/stdout"); }
  std::string Err() const { return readFile(dir_ + "/stderr"); }
  bool WaitOut(const std::string& part, std::chrono::nanoseconds limit) const {
    return eventually([&] { return Out().find(part) != std::string::npos; }, limit);
  }
  bool WaitErr(const std::string& part, std::chrono::nanoseconds limit) const {
    return eventually([&] { return Err().find(part) != std::string::npos; }, limit);
  }

 private:
  std::string dir_;
  std::string bin_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

inline bool tcpPortFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// Ollama's port is fixed for the agent, so the tests that put a model server there run in a network
// namespace of their own: no real Ollama is met and tests running side by side do not collide. Where
// namespaces are not allowed, they take the host's port under a lock, or skip when a server is there.
class OllamaPort {
 public:
  // Call before any thread is started.
  OllamaPort() {
    if (fakes::EnterPrivateNetwork()) {
      private_ = true;
      return;
    }
    lock_ = ::open("/tmp/halvex-tests-ollama-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    if (!tcpPortFree(11434))
      skip_ = "a model server listens on 127.0.0.1:11434 and no private network is allowed";
  }
  ~OllamaPort() {
    if (lock_ >= 0) ::close(lock_);
  }
  OllamaPort(const OllamaPort&) = delete;
  OllamaPort& operator=(const OllamaPort&) = delete;

  bool isPrivate() const { return private_; }
  // Why the test cannot run; empty when it can.
  const std::string& skipReason() const { return skip_; }

 private:
  bool private_ = false;
  int lock_ = -1;
  std::string skip_;
};

// Processes other than this one in this process's network namespace (the private one of a test).
inline std::vector<pid_t> neighbours() {
  std::vector<pid_t> out;
  std::error_code ec;
  const auto mine = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  if (ec) return out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::error_code e2;
    if (std::filesystem::read_symlink(entry.path() / "ns/net", e2) != mine || e2) continue;
    // A zombie that has not been reaped yet is gone in every sense that matters here.
    const std::string stat = readFile(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(pid);
  }
  return out;
}

}  // namespace halvex::testing
