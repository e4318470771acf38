/*
 * Sets up the agent side of the tunnel tests. One io_context drives the fake Ollama server, the
 * agent's Ollama client, the fake brokers and the code under test, so each test runs on a single
 * thread by pumping that loop in short slices. The constructor shortens the timings and answers
 * model listing from the `models` member. serve and serveUrl run one session until it returns,
 * while runLoopUntil runs the reconnecting loop until a condition holds and then cancels `root`.
 * greet is the usual first step of a broker handler.
 */
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/ollama.h"
#include "agent/tunnel.h"
#include "base/log.h"
#include "fakes/fake_broker.h"
#include "fakes/fake_ollama.h"
#include "fakes/log_capture.h"
#include "fakes/secrets.h"
#include "net/context.h"

namespace halvex::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeBroker;
using fakes::FakeOllama;

using fakes::LogCapture;

// The agent side of a session against in-process fakes, all on one event loop.
class TunnelFixture : public ::testing::Test {
 public:
  TunnelFixture() {
    cfg.AgentID = "agent-7";
    cfg.GPUName = "rtx <4090>";
    cfg.SetToken("tok-1");
    // Backoff runs from 20 ms up to 160 ms so that reconnection tests finish quickly. The one-hour
    // heartbeat default keeps pings out of sessions whose welcome sets no interval.
    timing.backoffInitial = 20ms;
    timing.backoffMax = 160ms;
    timing.dialLimit = 2s;
    timing.writeLimit = 2s;
    timing.closeWait = 1s;
    timing.heartbeatDefault = 1h;
    timing.requestDefault = 30s;
    models = {"llama3:8b", "qwen:7b"};
    // Model listing is answered from `models` when the request arrives, so a test may change the
    // list after construction. Any other request goes to onRequest when a test has set one.
    ollamaFake.setHandler(
        [this](const FakeOllama::Request& r, FakeOllama::Reply& reply) -> asio::awaitable<void> {
          if (r.target == "/api/tags") {
            auto tags = FakeOllama::Tags(models);
            co_await tags(r, reply);
            co_return;
          }
          if (onRequest) co_await onRequest(r, reply);
        });
  }

  // Runs serveOnce against `broker` until it returns (or the limit passes: a failure).
  Error serve(FakeBroker& broker, std::chrono::nanoseconds limit = 10s) {
    return serveUrl(broker.url(), ollama, limit);
  }

  Error serveUrl(const std::string& url, agent::ollamaClient& client, std::chrono::nanoseconds limit = 10s) {
    cfg.BrokerURL = url;
    std::optional<Error> result;
    // The pointers are coroutine parameters, which are copied into the coroutine frame. Captures
    // would live in the lambda object, a temporary that is gone once co_spawn returns.
    auto task = [](TunnelFixture* f, agent::ollamaClient* o,
                   std::optional<Error>* out) -> asio::awaitable<void> {
      *out = co_await agent::serveOnce(f->root, f->cfg, *o, f->timing);
    };
    asio::co_spawn(ioc, task(this, &client, &result), asio::detached);
    // The loop is pumped in 10 ms slices until serveOnce stores its result or the wall-clock limit
    // passes.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!result && std::chrono::steady_clock::now() < deadline) ioc.run_for(10ms);
    EXPECT_TRUE(result.has_value()) << "serveOnce did not return in time";
    // Let request tasks and the fakes finish their turns.
    ioc.run_for(50ms);
    // A run that never finished yields Error("hung") after the failed expectation above.
    return result.value_or(Error("hung"));
  }

  // Runs the connection loop until `done` holds, then ends root and expects the loop to return promptly.
  void runLoopUntil(FakeBroker& broker, const std::function<bool()>& done,
                    std::chrono::nanoseconds limit = 15s) {
    cfg.BrokerURL = broker.url();
    bool returned = false;
    auto task = [](TunnelFixture* f, bool* ret) -> asio::awaitable<void> {
      co_await agent::runForever(f->root, f->cfg, f->ollama, f->timing);
      *ret = true;
    };
    asio::co_spawn(ioc, task(this, &returned), asio::detached);
    // done is polled between 10 ms slices of loop time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) ioc.run_for(10ms);
    EXPECT_TRUE(done()) << "condition not reached in time";
    // Cancelling root must end runForever, whether it is in a backoff wait or in a live session,
    // and it gets two seconds to return.
    root->Cancel();
    const auto stopBy = std::chrono::steady_clock::now() + 2s;
    while (!returned && std::chrono::steady_clock::now() < stopBy) ioc.run_for(10ms);
    EXPECT_TRUE(returned) << "runForever did not return after root ended";
  }

  // Declared first, so it is built before and destroyed after every member that may log.
  LogCapture logs;
  // ioc precedes the members that take its executor. Members are built in declaration order and
  // destroyed in reverse, so the fakes and the client go before the loop.
  asio::io_context ioc;
  net::ContextPtr root = net::Context::Background(ioc.get_executor());
  FakeOllama ollamaFake{ioc.get_executor()};
  agent::ollamaClient ollama{ioc.get_executor(), "127.0.0.1", ollamaFake.port()};
  agent::Config cfg;
  net::Timing timing;
  std::vector<std::string> models;
  // Called for every request other than the model listing; when it is empty, nothing more is done
  // for those requests.
  FakeOllama::Handler onRequest;
};

// Reads the hello, sends the welcome; false when the connection ended first.
inline asio::awaitable<bool> greet(FakeBroker::Peer& p, std::string_view welcome,
                                   std::string* hello = nullptr) {
  // An empty read means the connection ended before the hello arrived.
  auto h = co_await p.Read();
  if (!h) co_return false;
  if (hello) *hello = h->text;
  co_return co_await p.Send(welcome);
}

}  // namespace halvex::testing
