/*
 * Runs a minimal HTTP/1.1 server on a loopback port for tests, with one blocking thread per
 * connection. An acceptor thread takes connections and starts a serve thread for each. serve reads
 * one request, records it and asks the test's handler for a reply; it then answers, drops, resets,
 * stalls or trickles as the reply's action says, and always closes the connection. The recorded
 * requests, the set of open sockets, the stopping flag and the release generation are all guarded
 * by one mutex, and one condition variable wakes waiters for new requests, releases and the stop.
 * The destructor stops the acceptor first and joins the connection threads after it.
 */
#include "fakes/fake_auth.h"

#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <set>

#include "fakes/secrets.h"

namespace halvex::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Any status not listed gets the generic reason phrase Status.
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Strips leading spaces and tabs, and trailing spaces, tabs and CR.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Matches names without regard to case and returns the first matching value, or an empty string
// when the header is absent. Has is needed to tell an absent header from an empty one.
std::string FakeAuth::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

bool FakeAuth::Request::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

struct FakeAuth::Impl {
  explicit Impl(Handler h) : handler(std::move(h)), acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {}

  // The stopping check runs under the lock after accept returns. As a result, the connection the
  // destructor makes to wake this loop is discarded, and no serve thread is added after the stop.
  void acceptLoop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      error_code ec;
      acceptor.accept(*sock, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      open.insert(sock->native_handle());
      conns.emplace_back([this, sock] { serve(*sock); });
    }
  }

  // Reads one request; false when the client went away first.
  bool readRequest(tcp::socket& s, Request& req) {
    std::string buf;
    char tmp[4096];
    std::size_t headEnd;
    error_code ec;
    // Reads until the blank line that ends the head. It gives up once more than 64 KiB is buffered
    // or a read fails.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      std::size_t n = s.read_some(asio::buffer(tmp), ec);
      if (ec || buf.size() > (1 << 16)) return false;
      buf.append(tmp, n);
    }
    std::string_view head(buf.data(), headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view first = head.substr(0, lineEnd);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.rfind(' ');
    // The request line needs two distinct spaces, separating method, target and version.
    if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t want = 0;
    while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string_view line =
          head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
      // Comparing 15 bytes includes the literal's terminator, so only a header named exactly
      // Content-Length, in any case, matches.
      if (strncasecmp(req.headers.back().first.c_str(), "content-length", 15) == 0) {
        want = std::stoul(req.headers.back().second);
      }
    }
    // Any bytes read past the head already belong to the body, and reading continues until
    // Content-Length bytes are in hand. Without that header, want stays 0 and the body is whatever
    // arrived with the head.
    req.body = buf.substr(headEnd + 4);
    while (req.body.size() < want) {
      std::size_t n = s.read_some(asio::buffer(tmp), ec);
      if (ec) return false;
      req.body.append(tmp, n);
    }
    req.at = Clock::now();
    return true;
  }

  // Waits for Release() or the stop; false when stopping.
  bool hold(std::size_t generation) {
    // A stalled connection is released only by a Release() made after its request was recorded.
    // generation is the count at that moment, so an earlier Release() does not free it.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || released != generation; });
    return !stopping;
  }

  void serve(tcp::socket& s) {
    Request req;
    bool reset = false;
    if (readRequest(s, req)) {
      std::size_t generation;
      {
        std::lock_guard lock(mu);
        // The request is recorded and signalled before the handler runs, so WaitFor sees it even
        // while its reply is delayed or stalled.
        requests.push_back(req);
        generation = released;
      }
      cv.notify_all();
      Reply reply = handler(req);
      // Refresh tokens, access tokens and device codes that pass through here must never be logged.
      RememberSecretsIn(req.body);
      RememberSecretsIn(reply.body);
      // The delay ends early when the server stops.
      if (reply.delay.count() > 0) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, reply.delay, [&] { return stopping; });
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      if (!reply.contentType.empty()) head += "Content-Type: " + reply.contentType + "\r\n";
      // Truncate declares 100 more bytes than it sends, so the client sees the body end early.
      // Trickle sends no length at all and then holds the connection, so its body has no end until
      // Release().
      const std::size_t declared = reply.body.size() + (reply.action == Action::truncate ? 100 : 0);
      if (reply.action != Action::trickle) head += "Content-Length: " + std::to_string(declared) + "\r\n";
      head += "Connection: close\r\n\r\n";
      error_code ec;
      switch (reply.action) {
        case Action::answer:
        case Action::truncate:
          asio::write(s, asio::buffer(head + reply.body), ec);
          break;
        case Action::drop:
          break;
        case Action::reset:
          // With a zero linger time the close below sends a reset instead of a FIN.
          s.set_option(asio::socket_base::linger(true, 0), ec);
          reset = true;
          break;
        case Action::stall:
          hold(generation);
          break;
        case Action::trickle:
          asio::write(s, asio::buffer(head + reply.body), ec);
          hold(generation);
          break;
      }
    }
    std::lock_guard lock(mu);
    open.erase(s.native_handle());
    error_code ignored;
    // A reset connection skips the graceful shutdown, so the zero-linger close can send the reset.
    if (!reset) s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::thread acceptor_thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::size_t released = 0;
  std::set<int> open;
  std::vector<std::thread> conns;
  std::vector<Request> requests;
};

FakeAuth::FakeAuth(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
  impl_->acceptor_thread = std::thread([this] { impl_->acceptLoop(); });
}

FakeAuth::~FakeAuth() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Shutting down every open socket ends reads that are blocked in serve threads.
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  {
    // Wakes the blocking accept.
    asio::io_context ioc;
    tcp::socket poke(ioc);
    error_code ec;
    poke.connect(impl_->acceptor.local_endpoint(), ec);
    impl_->acceptor_thread.join();
  }
  // No thread is added once the acceptor has returned.
  for (auto& t : impl_->conns) t.join();
}

unsigned short FakeAuth::Port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string FakeAuth::URL() const {
  return "http://127.0.0.1:" + std::to_string(Port());
}

std::vector<FakeAuth::Request> FakeAuth::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeAuth::Count(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->requests) {
    // Counts targets that end in path, so /token matches both /token and /v1/token.
    if (r.target.size() >= path.size() &&
        r.target.compare(r.target.size() - path.size(), path.size(), path) == 0) {
      ++n;
    }
  }
  return n;
}

bool FakeAuth::WaitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void FakeAuth::Release() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->released;
  }
  impl_->cv.notify_all();
}

// The acceptor is closed on return, so this process no longer listens on the port it reports.
unsigned short FakeAuth::ClosedPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

FakeAuth::Reply JSONReply(int status, std::string body) {
  FakeAuth::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace halvex::fakes
