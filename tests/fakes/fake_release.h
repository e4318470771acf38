#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::fakes {

// A stand-in for the server of release manifests and builds: plain HTTP/1.1 on 127.0.0.1, one thread
// per connection, answers set per path. Paths without an answer get 404. Every request is recorded.
class FakeRelease {
 public:
  using Clock = std::chrono::steady_clock;

  struct Reply {
    Reply() = default;
    Reply(int s, std::string b) : status(s), body(std::move(b)) {}

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Content-Length to announce; -1 announces the body's size. Announcing more than is sent and then
    // closing cuts the body short.
    std::int64_t announce = -1;
    // Before anything is written.
    std::chrono::milliseconds delay{0};
    // After the body: keep the connection open, saying nothing more, until Release() or the fake stops.
    bool stall = false;
  };

  struct Request {
    std::string method;
    std::string target;
    std::string head;                 // request line and headers as received
    Clock::time_point at;             // when the head had arrived
    std::uint64_t bodyBytesSent = 0;  // how much of the reply body the client took before the end
    bool finished = false;            // the reply was written (or failed) and the connection closed
  };

  FakeRelease();
  ~FakeRelease();
  FakeRelease(const FakeRelease&) = delete;
  FakeRelease& operator=(const FakeRelease&) = delete;

  // "http://127.0.0.1:<port><path>".
  std::string URL(std::string_view path) const;
  void Set(std::string path, Reply reply);

  std::vector<Request> Requests() const;
  std::size_t Count(std::string_view target) const;
  // Waits until at least n requests for target have arrived.
  bool WaitFor(std::string_view target, std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until every connection so far has been answered and closed.
  bool WaitIdle(std::chrono::milliseconds timeout) const;
  // Ends every stall.
  void Release();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvex::fakes
