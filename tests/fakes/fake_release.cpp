/*
 * Runs a loopback HTTP server for tests. A blocking accept thread gives each connection its own
 * worker thread. The worker reads only the request head, looks up the reply for the target,
 * records the request, then writes the status, headers and body. Routes, the request log and the
 * stopping and released flags share one mutex. One condition variable wakes delays, stalls and the
 * public waits alike. The destructor sets stopping, shuts down sockets, wakes the accept with a
 * self-connection and joins the accept and worker threads.
 */
#include "fakes/fake_release.h"

#include <algorithm>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace halvex::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct FakeRelease::Impl {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port; URL reads it back through local_endpoint.
  tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread acceptThread;
  std::vector<std::thread> workers;
  // Kept so the destructor can shut down connections that workers are still serving.
  std::vector<std::shared_ptr<tcp::socket>> sockets;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  bool released = false;
  std::map<std::string, Reply, std::less<>> routes;
  std::vector<Request> requests;

  void acceptLoop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(ioc);
      boost::system::error_code ec;
      acceptor.accept(*s, ec);
      // Checking stopping under the same lock the destructor sets it with means the wake-up
      // connection is dropped and no worker is added once shutdown has begun.
      std::lock_guard lock(mu);
      if (ec || stopping) return;
      sockets.push_back(s);
      workers.emplace_back([this, s] { serve(*s); });
    }
  }

  void serve(tcp::socket& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    // n counts up to and including the blank line, so head excludes any bytes read past it;
    // request bodies are never read.
    const std::size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    Request req;
    req.head = head;
    req.at = Clock::now();
    // For "GET /manifest.json HTTP/1.1", sp1 is 3 and sp2 is 18, so target is substr(4, 14),
    // "/manifest.json".
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply;
    std::size_t index = 0;
    {
      std::lock_guard lock(mu);
      auto it = routes.find(req.target);
      if (it != routes.end()) {
        reply = it->second;
      } else {
        reply.status = 404;
        reply.body = "404 page not found\n";
      }
      // requests only grows, so this index stays valid for the update after the reply, when the
      // lock is no longer held.
      index = requests.size();
      requests.push_back(req);
    }
    // Lets WaitFor see the arrival before the reply is written.
    cv.notify_all();

    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu);
      // Only stopping cuts a delay short; Release does not.
      cv.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // Announcing more than body.size() lets a test make the client see a truncated body once the
    // connection closes.
    const std::int64_t announce =
        reply.announce >= 0 ? reply.announce : static_cast<std::int64_t>(reply.body.size());
    out += "Content-Length: " + std::to_string(announce) + "\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(out), ec);
    std::uint64_t sent = 0;
    // In pieces, so a client that stops reading shows up as a short count.
    for (std::size_t off = 0; !ec && off < reply.body.size(); off += 64 * 1024) {
      // A 300000-byte body goes out as four 65536-byte writes and one of 37856.
      const std::size_t len = std::min<std::size_t>(64 * 1024, reply.body.size() - off);
      sent += asio::write(s, asio::buffer(reply.body.data() + off, len), ec);
    }
    // A stall starts only after the whole body was written without error.
    if (!ec && reply.stall) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping || released; });
    }
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
    {
      std::lock_guard lock(mu);
      // sent includes the partial count asio::write reports for a failed piece.
      requests[index].bodyBytesSent = sent;
      requests[index].finished = true;
    }
    cv.notify_all();
  }
};

FakeRelease::FakeRelease() : impl_(std::make_shared<Impl>()) {
  // The raw pointer stays valid because the destructor joins this thread before impl_ can go away.
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

FakeRelease::~FakeRelease() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (auto& s : impl_->sockets) {
      boost::system::error_code ec;
      // Shutdown rather than close: it wakes workers blocked in a read or write, and each worker
      // closes its own socket.
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  impl_->cv.notify_all();
  {
    // Wakes the blocking accept.
    boost::system::error_code ec;
    tcp::socket poke(impl_->ioc);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  impl_->acceptThread.join();
  // The accept thread is joined first, so workers no longer changes while it is walked.
  for (auto& w : impl_->workers) w.join();
}

std::string FakeRelease::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + std::string(path);
}

void FakeRelease::Set(std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(reply);
}

std::vector<FakeRelease::Request> FakeRelease::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeRelease::Count(std::string_view target) const {
  std::lock_guard lock(impl_->mu);
  return std::count_if(impl_->requests.begin(), impl_->requests.end(),
                       [&](const Request& r) { return r.target == target; });
}

bool FakeRelease::WaitFor(std::string_view target, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts arrivals, not finished replies.
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                  [&](const Request& r) { return r.target == target; })) >= n;
  });
}

bool FakeRelease::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    // With no requests recorded this is true at once.
    return std::all_of(impl_->requests.begin(), impl_->requests.end(),
                       [](const Request& r) { return r.finished; });
  });
}

void FakeRelease::Release() {
  {
    std::lock_guard lock(impl_->mu);
    // released is never reset, so stalls of later requests end as soon as their body is written.
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

}  // namespace halvex::fakes
