#include "net/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <vector>

namespace halvex::net {
namespace {

namespace asio = boost::asio;

// One turn of the event loop.
asio::awaitable<void> turn() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

class AsyncMutexTest : public ::testing::Test {
 protected:
  // Takes the lock (with ctx when given), holds it for `turns` turns of the loop, and logs "+name" on
  // taking it, "-name" on giving it back, or "!name" when the wait ended without it.
  asio::awaitable<void> holder(std::string name, ContextPtr ctx, int turns) {
    if (ctx) {
      if (!co_await mu.Lock(ctx)) {
        log.push_back("!" + name);
        co_return;
      }
    } else {
      co_await mu.Lock();
    }
    log.push_back("+" + name);
    for (int i = 0; i < turns; ++i) co_await turn();
    log.push_back("-" + name);
    mu.Unlock();
  }

  void spawn(std::string name, ContextPtr ctx = nullptr, int turns = 3) {
    asio::co_spawn(ioc, holder(std::move(name), std::move(ctx), turns), asio::detached);
  }

  AsyncMutex mu;
  asio::io_context ioc;
  std::vector<std::string> log;
};

TEST_F(AsyncMutexTest, WaitersTakeTheLockInTheOrderTheyCameAndNeverTogether) {
  auto ctx = Context::Background(ioc.get_executor());
  spawn("a");
  spawn("b", ctx);
  spawn("c");
  ioc.run();
  EXPECT_EQ(log, (std::vector<std::string>{"+a", "-a", "+b", "-b", "+c", "-c"}));
  EXPECT_FALSE(mu.Locked());
  EXPECT_FALSE(mu.HasWaiters());
}

TEST_F(AsyncMutexTest, AWaiterWhoseContextEndsLeavesTheQueueAtOnce) {
  auto ctx = Context::Background(ioc.get_executor());
  spawn("a", nullptr, 6);
  spawn("b", ctx);
  spawn("c");
  asio::post(ioc, [&] { asio::post(ioc, [&] { ctx->Cancel(); }); });
  ioc.run();
  // b gives up while a still holds the lock; c is next.
  EXPECT_EQ(log, (std::vector<std::string>{"+a", "!b", "-a", "+c", "-c"}));
  EXPECT_FALSE(mu.Locked());
  EXPECT_FALSE(mu.HasWaiters());
}

TEST_F(AsyncMutexTest, ALockHandedToAWaiterWhoseContextEndsInTheSameTurnPassesOn) {
  auto ctx = Context::Background(ioc.get_executor());
  // The holder gives the lock to b and b's context ends before b runs again.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await mu.Lock();
        log.push_back("+a");
        co_await turn();
        co_await turn();
        log.push_back("-a");
        mu.Unlock();
        ctx->Cancel();
      },
      asio::detached);
  spawn("b", ctx);
  spawn("c");
  ioc.run();
  EXPECT_EQ(log, (std::vector<std::string>{"+a", "-a", "!b", "+c", "-c"}));
  EXPECT_FALSE(mu.Locked());
}

TEST(AsyncMutex, WaitersStillQueuedWhenTheLoopIsDestroyedAreFreed) {
  AsyncMutex mu;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { co_await mu.Lock(); }, asio::detached);
    asio::co_spawn(
        ioc,
        [&mu, token = std::move(token)]() -> asio::awaitable<void> {
          co_await mu.Lock();
          mu.Unlock();
        },
        asio::detached);
    while (ioc.poll() > 0) {
    }
    EXPECT_TRUE(mu.HasWaiters());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(mu.HasWaiters());
}

}  // namespace
}  // namespace halvex::net
