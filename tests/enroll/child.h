/*
 * Runs a program as a child process with a merged environment and collects its standard output and
 * error through two pipes into the public out and err strings. The constructor forks and execs.
 * WaitStdout, WaitStderr and Wait then drive pump, which polls both pipes and lets drain append
 * one read per ready pipe, closing a pipe at end of file. Wait reaps the process once both pipes
 * are closed. The destructor kills and reaps a process not yet reaped, then passes all captured
 * text to fakes::ExpectNoSecrets.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/secrets.h"

extern char** environ;

namespace halvex::testing {

// A child process with its standard output and error captured.
class Child {
 public:
  // env: variables to set on top of the test's environment; an empty value removes the variable.
  Child(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    // The environment starts as a copy of environ split at the first '=', so a value may itself
    // contain '='. A later duplicate name overwrites an earlier one.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string_view::npos) all[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    // Each override is handed to RememberSecretsInEnv before it is applied, empty ones included.
    // An empty value erases the inherited variable rather than setting it empty.
    for (const auto& [k, v] : env) {
      fakes::RememberSecretsInEnv(k, v);
      if (v.empty()) {
        all.erase(k);
      } else {
        all[k] = v;
      }
    }
    // envText and args own the strings, so the char* pointers in argv and envp stay valid through
    // the fork and exec below. The map keeps the entries sorted by name.
    std::vector<std::string> envText;
    for (const auto& [k, v] : all) envText.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    // Both pipes are close-on-exec, so after exec the child keeps only the dup2 copies on
    // descriptors 1 and 2. If a pipe or the fork fails, pid_ stays -1 and started() reports false.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // This branch runs in the child. execve does no PATH search, so args[0] must be a path. If
    // exec fails the child exits with 127, which Wait then reports.
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent closed its write ends above so that read sees end of file once the child, and
    // anything that inherited its output, has exited. Without that the pipes would never report
    // the end.
    outFd_ = out[0];
    errFd_ = err[0];
  }

  // A process that was never reaped is killed with SIGKILL and reaped, so no zombie remains. The
  // captured text is checked on every destruction, whatever the test's outcome.
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    fakes::ExpectNoSecrets(out + err, "the agent's output");
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // Reads output until stdout (or stderr) holds text; false after the timeout or when the output ended.
  bool WaitStdout(std::string_view text, std::chrono::milliseconds timeout) {
    return waitIn(out, text, timeout);
  }
  bool WaitStderr(std::string_view text, std::chrono::milliseconds timeout) {
    return waitIn(err, text, timeout);
  }

  // Collects the output and waits for the exit: the exit status, 128 + the signal for a signal death,
  // nullopt after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // First the loop drains both pipes. A false from pump ends the wait only once the deadline has
    // passed, so a poll that returns early, such as one interrupted by a signal, just loops.
    while (outFd_ >= 0 || errFd_ >= 0) {
      if (!pump(until) && std::chrono::steady_clock::now() >= until) return std::nullopt;
    }
    int st = 0;
    // Then it polls waitpid without blocking every 10 ms until the same deadline. For example,
    // SIGTERM (15) yields 143 and a normal exit 1 yields 1. A timeout leaves status_ empty, so a
    // later Wait can try again.
    while (!status_) {
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      ::usleep(10000);
    }
    return status_;
  }

  // Every line of standard error.
  std::vector<std::string> ErrLines() const {
    // Splits err at each newline. A trailing newline adds no empty last line, but an empty line in
    // the middle is kept: "a\n\nb\n" gives "a", "", "b".
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < err.size()) {
      std::size_t nl = err.find('\n', at);
      if (nl == std::string::npos) nl = err.size();
      lines.push_back(err.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }

  // Raw text read so far; tests read these directly after a Wait.
  std::string out, err;

 private:
  bool waitIn(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The whole stream is searched each round, so text split across two reads is still found. The
    // loop gives up when a round reads nothing and either the deadline has passed or both pipes
    // are closed.
    while (stream.find(text) == std::string::npos) {
      if (!pump(until) && (std::chrono::steady_clock::now() >= until || (outFd_ < 0 && errFd_ < 0)))
        return false;
    }
    return true;
  }

  // One round of reading; false when nothing more can come (both pipes closed) or the time is up.
  bool pump(std::chrono::steady_clock::time_point until) {
    // Closed descriptors stay in the poll array as -1, which poll ignores, so a single open pipe
    // is enough to poll.
    if (outFd_ < 0 && errFd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The time left is truncated to whole milliseconds, so less than 1 ms left counts as timed
    // out.
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    // A timeout or a poll error, EINTR included, returns false without reading.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    drain(fds[0], outFd_, out);
    drain(fds[1], errFd_, err);
    return true;
  }

  static void drain(const pollfd& p, int& fd, std::string& into) {
    // Each call reads at most 4096 bytes, so longer output takes several rounds. Any revents,
    // POLLHUP included, triggers a read. A read of 0 or an error other than EINTR closes the pipe
    // and marks it -1.
    if (fd < 0 || p.revents == 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  // pid_ stays -1 unless fork succeeded. status_ is set only once waitpid has reaped the child,
  // and that keeps the destructor from killing it.
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::optional<int> status_;
};

}  // namespace halvex::testing
