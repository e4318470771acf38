/*
 * Tests the cancellation contexts. Cancelling a Background root ends every Child and WithTimeout
 * below it with the same reason and error text, while a deadline ends only the subtree under the
 * timed context. Further cases check that OnDone callbacks fire once and not after their
 * registration is dropped, that discarded children unlink from their parent, that Sleep reports
 * whether it ran its full time, and that OffLoop runs work off the loop thread and resumes on it.
 * Each test owns its io_context, so timers fire only inside run_for.
 */
#include "net/context.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "net/offload.h"

namespace halvex::net {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenWithReason) {
  asio::io_context ioc;
  auto root = Context::Background(ioc.get_executor());
  auto child = root->Child();
  auto grandchild = child->WithTimeout(1h);
  int fired = 0;
  auto reg = grandchild->OnDone([&] { ++fired; });
  root->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(grandchild->Reason(), EndReason::canceled);
  EXPECT_EQ(grandchild->ErrText(), "context canceled");
  EXPECT_EQ(fired, 1);
  // A second Cancel on an ended tree must not call the callback again.
  root->Cancel();
  EXPECT_EQ(fired, 1);
  // Flag gives an atomic that reads true once the context has ended.
  EXPECT_TRUE(grandchild->Flag()->load());
}

TEST(Context, DeadlineEndsChildNotParent) {
  asio::io_context ioc;
  auto root = Context::Background(ioc.get_executor());
  auto timed = root->WithTimeout(20ms);
  auto below = timed->Child();
  // run_for lets the 20 ms deadline fire, with 2 s as an upper bound on the wait.
  ioc.run_for(2s);
  EXPECT_EQ(timed->Reason(), EndReason::deadline);
  EXPECT_EQ(below->Reason(), EndReason::deadline);
  EXPECT_EQ(below->ErrText(), "context deadline exceeded");
  EXPECT_FALSE(root->Done());
}

TEST(Context, ZeroOrNegativeTimeoutHasAlreadyPassed) {
  asio::io_context ioc;
  auto root = Context::Background(ioc.get_executor());
  // No loop runs here, so a timeout of zero or less must end the context when it is created.
  EXPECT_EQ(root->WithTimeout(0ns)->Reason(), EndReason::deadline);
  EXPECT_EQ(root->WithTimeout(-5s)->Reason(), EndReason::deadline);
}

TEST(Context, ChildOfEndedContextStartsEnded) {
  asio::io_context ioc;
  auto root = Context::Background(ioc.get_executor());
  root->Cancel();
  EXPECT_EQ(root->Child()->Reason(), EndReason::canceled);
  // Even with an hour left, the child takes the parent's canceled reason, not deadline.
  EXPECT_EQ(root->WithTimeout(1h)->Reason(), EndReason::canceled);
}

TEST(Context, ReleasedRegistrationIsNotCalled) {
  asio::io_context ioc;
  auto root = Context::Background(ioc.get_executor());
  int fired = 0;
  {
    auto reg = root->OnDone([&] { ++fired; });
  }
  root->Cancel();
  EXPECT_EQ(fired, 0);
}

TEST(Context, DroppedChildDetachesFromParent) {
  asio::io_context ioc;
  auto root = Context::Background(ioc.get_executor());
  // Each WithTimeout result is dropped at once, so the root must no longer reach any of the 1000
  // children when Cancel walks its list.
  for (int i = 0; i < 1000; ++i) (void)root->WithTimeout(1h);
  root->Cancel();  // must not touch freed children
  SUCCEED();
}

TEST(Sleep, ReturnsEarlyWhenContextEnds) {
  asio::io_context ioc;
  auto root = Context::Background(ioc.get_executor());
  std::optional<bool> slept;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { slept = co_await Sleep(root, 1h); }, asio::detached);
  asio::steady_timer t(ioc, 20ms);
  // Cancels 20 ms in, while Sleep still has an hour to go; false means it woke because the context
  // ended.
  t.async_wait([&](auto) { root->Cancel(); });
  ioc.run_for(5s);
  ASSERT_TRUE(slept.has_value());
  EXPECT_FALSE(*slept);
}

TEST(Sleep, FullDurationIsTrue) {
  asio::io_context ioc;
  auto root = Context::Background(ioc.get_executor());
  std::optional<bool> slept;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { slept = co_await Sleep(root, 10ms); }, asio::detached);
  ioc.run_for(5s);
  ASSERT_TRUE(slept.has_value());
  EXPECT_TRUE(*slept);
}

TEST(OffLoop, RunsOnPoolAndResumesOnLoop) {
  asio::io_context ioc;
  const auto loopThread = std::this_thread::get_id();
  std::thread::id workThread, resumeThread;
  int result = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // The lambda's value comes back to the coroutine through co_await.
        result = co_await OffLoop([&] {
          workThread = std::this_thread::get_id();
          return 42;
        });
        resumeThread = std::this_thread::get_id();
      },
      asio::detached);
  ioc.run_for(5s);
  EXPECT_EQ(result, 42);
  EXPECT_NE(workThread, loopThread);
  EXPECT_EQ(resumeThread, loopThread);
}

}  // namespace
}  // namespace halvex::net
