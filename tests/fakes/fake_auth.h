#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvex::fakes {

// A stand-in for the auth service (or, seeing absolute-form targets, a plain HTTP forward proxy):
// listens on 127.0.0.1 on a free port on a thread of its own, so it also serves a child process, and
// answers each request with a scripted handler. Every request is recorded.
class FakeAuth {
 public:
  using Clock = std::chrono::steady_clock;

  struct Request {
    std::string method;
    std::string target;  // as on the request line: "/enroll/poll", or absolute-form through a proxy
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;                                          // the bytes received, unchanged
    Clock::time_point at;                                      // when the whole request had arrived

    // The value of the first header of that name (case-insensitive); empty when absent.
    std::string Header(std::string_view name) const;
    bool Has(std::string_view name) const;
  };

  enum class Action {
    answer,    // status line, Content-Length, the body, close
    drop,      // close without a byte
    reset,     // abort the connection with a TCP reset, without a byte
    stall,     // say nothing until Release() or the fake stops
    truncate,  // a head announcing more body than is sent, then close
    trickle,   // the head and the body, then keep the connection open without ending the body
  };

  struct Reply {
    int status = 200;
    std::string body;
    Action action = Action::answer;
    std::chrono::milliseconds delay{0};  // before anything is written
    std::string contentType = "application/json";
  };

  using Handler = std::function<Reply(const Request&)>;

  explicit FakeAuth(Handler handler);
  ~FakeAuth();  // stops listening and closes every connection
  FakeAuth(const FakeAuth&) = delete;
  FakeAuth& operator=(const FakeAuth&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string URL() const;
  unsigned short Port() const;

  std::vector<Request> Requests() const;
  // Requests whose target ends with path.
  std::size_t Count(std::string_view path) const;
  // Waits until at least n requests have arrived; false after the timeout.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout) const;
  // Ends every stall and trickle.
  void Release();

  // A port on 127.0.0.1 where nothing listens (a refused connection).
  static unsigned short ClosedPort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Canned answers.
FakeAuth::Reply JSONReply(int status, std::string body);

}  // namespace halvex::fakes
