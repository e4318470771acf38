/*
 * Tests HttpClient against ScriptedServer, a blocking loopback HTTP/1.1 server on its own thread,
 * while the client runs as a coroutine on a separate io_context in the test thread. Each test
 * scripts the reply given on every connection and runs one request through runRequest. It then
 * checks the result, the body the sink collected, the time taken and the raw request text the
 * server recorded. The cases are request headers, a body failing after the head, a refused
 * connection, time limits, cancellation, a sink that stops the transfer, and proxy choice from
 * environment variables.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace halvex::net {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// A blocking loopback HTTP/1.1 server on its own thread; each connection is handed to the script
// after its request head and body have been read.
class ScriptedServer {
 public:
  using Script = std::function<void(tcp::socket&, const std::string& request)>;

  // Binding port 0 lets the system pick a free loopback port. The acceptor is listening before the
  // thread starts, so url() works at once and early connections wait in the backlog.
  explicit ScriptedServer(Script script)
      : script_(std::move(script)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    // serve blocks in accept, so setting stop_ alone would not end it. The throwaway connect wakes
    // accept, serve then sees stop_ and returns, and join cannot hang. stop_ must be set first, or
    // the poke would be served as a request.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      // An accept error or a stop ends the thread; each earlier socket has already closed when its
      // iteration ended.
      if (ec || stop_) return;
      asio::streambuf buf;
      // read_until may read past the blank line; n counts only up to it, and the extra bytes stay
      // in buf as the start of the body.
      std::size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      std::size_t want = 0;
      // Only this exact spelling is found; 16 is the length of "Content-Length: ", so stoul parses
      // the digits that follow. Without the header, want stays 0 and the body is whatever came
      // with the head.
      if (auto p = head.find("Content-Length: "); p != std::string::npos)
        want = std::stoul(head.substr(p + 16));
      std::string body(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      while (body.size() < want) {
        char tmp[4096];
        std::size_t got = s.read_some(asio::buffer(tmp), ec);
        // A read error stops the loop early; the short request is still recorded and passed to the
        // script.
        if (ec) break;
        body.append(tmp, got);
      }
      {
        // requests_ is also read from the test thread through requests(), so both sides take mu_.
        std::lock_guard lock(mu_);
        requests_.push_back(head + body);
      }
      // The script gets the socket only after the whole request was read; when it returns, the
      // socket closes at the end of the iteration.
      script_(s, head + body);
    }
  }

  Script script_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Errors go into ec and are dropped, so a client that has already closed does not end the server
// thread with an exception.
void reply(tcp::socket& s, const std::string& text) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(text), ec);
}

// result stays empty when Do did not return within runRequest's 20 seconds; took is set only when
// it did.
struct Outcome {
  std::optional<Result<HttpResponse>> result;
  std::string body;
  std::chrono::steady_clock::duration took{};
};

// Each call uses a fresh io_context and background context, and withCtx may arrange cancellation
// on that context before the request starts. The body lives behind a shared_ptr, so the sink moved
// into Do appends to storage that runRequest can still read afterwards.
Outcome runRequest(HttpClient& client, HttpRequest req, std::function<void(ContextPtr)> withCtx = nullptr) {
  asio::io_context ioc;
  auto ctx = Context::Background(ioc.get_executor());
  if (withCtx) withCtx(ctx);
  Outcome run;
  auto body = std::make_shared<std::string>();
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        BodySink sink = [body](std::string_view piece) {
          body->append(piece);
          return true;
        };
        run.result = co_await client.Do(ctx, req, std::move(sink));
        run.took = std::chrono::steady_clock::now() - start;
      },
      asio::detached);
  // run_for bounds a hung request at 20 seconds rather than blocking the test.
  ioc.run_for(20s);
  run.body = *body;
  return run;
}

TEST(HttpClient, PostSendsOnlyContentTypeAndReturnsStatus) {
  ScriptedServer server([](tcp::socket& s, const std::string&) {
    reply(s, "HTTP/1.1 202 Accepted\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  });
  HttpClient client({});
  HttpRequest req{
      "POST", server.url("/enroll/poll"), {{"Content-Type", "application/json"}}, R"({"device_code":"d"})"};
  Outcome run = runRequest(client, req);
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(*run.result) << run.result->error().text;
  EXPECT_EQ((*run.result)->status, 202);
  EXPECT_FALSE((*run.result)->bodyErr);
  EXPECT_EQ(run.body, "hello");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find("POST /enroll/poll HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("Content-Type: application/json\r\n"), std::string::npos);
  // 19 is the byte size of the JSON body sent; the last check reads those 19 bytes back from the
  // end of the recorded request.
  EXPECT_NE(reqs[0].find("Content-Length: 19\r\n"), std::string::npos);
  // The client adds no Accept or Expect header of its own.
  EXPECT_EQ(reqs[0].find("Accept:"), std::string::npos);
  EXPECT_EQ(reqs[0].find("Expect:"), std::string::npos);
  EXPECT_EQ(reqs[0].substr(reqs[0].size() - 19), R"({"device_code":"d"})");
}

TEST(HttpClient, BodyFailureAfterHeadIsNotARequestError) {
  ScriptedServer server([](tcp::socket& s, const std::string&) {
    // The head promises 100 bytes but only 7 arrive before the close. The request still succeeds
    // with status 200, and the shortfall shows only as bodyErr.
    reply(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    s.close();
  });
  HttpClient client({});
  Outcome run = runRequest(client, {"GET", server.url(), {}, {}});
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_EQ((*run.result)->status, 200);
  EXPECT_TRUE((*run.result)->bodyErr);
  EXPECT_EQ(run.body, "partial");
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
  unsigned short port;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  HttpClient client({});
  Outcome run = runRequest(client, {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}});
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  // The error text names the method and the URL.
  EXPECT_NE(run.result->error().text.find("GET http://127.0.0.1:"), std::string::npos);
}

TEST(HttpClient, TimeLimitCoversAStalledHeadAndAStalledBody) {
  for (bool sendHead : {false, true}) {
    SCOPED_TRACE(sendHead);
    std::mutex gate;
    // The test thread holds gate and the script blocks on it, so the server stalls until the test
    // unlocks after the request has returned. The unlock must come before server is destroyed,
    // because its destructor joins the thread waiting on gate.
    gate.lock();
    ScriptedServer server([&](tcp::socket& s, const std::string&) {
      // With sendHead the head promises 10 bytes and sends 2, so the stall falls in the body;
      // without it the stall comes before any head.
      if (sendHead) reply(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
      std::lock_guard hold(gate);  // stall until the test ends
    });
    HttpOptions opts;
    opts.timeout = 300ms;
    HttpClient client(opts);
    Outcome run = runRequest(client, {"GET", server.url(), {}, {}});
    gate.unlock();
    ASSERT_TRUE(run.result);
    // The 300 ms timeout must end the request well inside this 5 second margin, in both phases.
    EXPECT_LT(run.took, 5s);
    if (sendHead) {
      ASSERT_TRUE(*run.result);
      EXPECT_TRUE((*run.result)->bodyErr);
    } else {
      EXPECT_FALSE(*run.result);
    }
  }
}

TEST(HttpClient, CancellationAbortsPromptly) {
  std::mutex gate;
  gate.lock();
  ScriptedServer server([&](tcp::socket&, const std::string&) { std::lock_guard hold(gate); });
  HttpClient client({});
  Outcome run = runRequest(client, {"GET", server.url(), {}, {}}, [](ContextPtr ctx) {
    // The timer is owned by its handler's copy of t, so it outlives this lambda and cancels the
    // context 100 ms into the run.
    auto t = std::make_shared<asio::steady_timer>(ctx->Executor(), 100ms);
    t->async_wait([t, ctx](auto) { ctx->Cancel(); });
  });
  gate.unlock();
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_NE(run.result->error().text.find("context canceled"), std::string::npos);
  EXPECT_LT(run.took, 2s);
}

TEST(HttpClient, SinkCanStopTheTransfer) {
  ScriptedServer server([](tcp::socket& s, const std::string&) {
    reply(s, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef");
  });
  HttpClient client({});
  asio::io_context ioc;
  auto ctx = Context::Background(ioc.get_executor());
  std::optional<Result<HttpResponse>> result;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        HttpRequest req{"GET", server.url(), {}, {}};
        // A sink that returns false on its first piece ends the transfer; the response still
        // succeeds, with bodyErr set.
        BodySink stop = [](std::string_view) { return false; };
        result = co_await client.Do(ctx, std::move(req), std::move(stop));
      },
      asio::detached);
  ioc.run_for(10s);
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->bodyErr);
}

TEST(HttpClient, UpperCaseHttpProxyIsHonouredAndLoopbackBypasses) {
  ScriptedServer proxy(
      [](tcp::socket& s, const std::string&) { reply(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nvp"); });
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // Both requests below use this one client; the second result shows that NO_PROXY, set later, is
  // still consulted.
  HttpClient client({});
  // A name that would not resolve here: only the proxy can answer it.
  Outcome viaProxy = runRequest(client, {"GET", "http://auth.example.invalid/token", {}, {}});
  ASSERT_TRUE(viaProxy.result && *viaProxy.result);
  EXPECT_EQ(viaProxy.body, "vp");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // Through a proxy the request line carries the absolute URL, not just the path.
  EXPECT_NE(proxy.requests()[0].find("GET http://auth.example.invalid/token HTTP/1.1"), std::string::npos);

  ::setenv("NO_PROXY", "example.invalid", 1);
  // NO_PROXY names the domain, so this request goes direct and fails to resolve, and the proxy's
  // count stays at one.
  Outcome bypassed = runRequest(client, {"GET", "http://auth.example.invalid/token", {}, {}});
  ASSERT_TRUE(bypassed.result);
  EXPECT_FALSE(*bypassed.result);
  EXPECT_EQ(proxy.requests().size(), 1u);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
}

}  // namespace
}  // namespace halvex::net
