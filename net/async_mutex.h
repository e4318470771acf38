#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "net/context.h"

namespace halvex::net {

// A first-come-first-served lock for coroutines on one event loop. It may be held across co_await.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock however long it takes.
  boost::asio::awaitable<void> Lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    (void)co_await wait(nullptr);
  }

  // Waits for the lock; false (lock not taken) when ctx ends first.
  [[nodiscard]] boost::asio::awaitable<bool> Lock(ContextPtr ctx) {
    if (!locked_) {
      locked_ = true;
      co_return true;
    }
    if (ctx->Done()) co_return false;
    const bool granted = co_await wait(ctx.get());
    if (!granted) co_return false;
    if (!ctx->Done()) co_return true;
    // Handed over in the same turn as ctx ended: the caller will not use it, so pass it on.
    Unlock();
    co_return false;
  }

  // Hands the lock to the longest waiter, or frees it.
  void Unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  bool Locked() const { return locked_; }
  bool HasWaiters() const { return !waiters_.empty(); }

 private:
  // Lives in the waiting coroutine's frame; the queue only points at it. Its timer never fires on its own:
  // being cancelled is the wake-up. A timer (rather than a stored handler) leaves the waiting coroutine owned
  // by the event loop, which destroys it at shutdown like any other pending operation.
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex)
        : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };

  // Leaves the queue however the wait ends, so the queue never points into a destroyed frame.
  struct Queued {
    std::deque<Waiter*>& q;
    Waiter* w;
    ~Queued() {
      if (auto it = std::find(q.begin(), q.end(), w); it != q.end()) q.erase(it);
    }
  };

  // True when the lock was handed over; false when ctx (if any) ended first.
  boost::asio::awaitable<bool> wait(Context* ctx) {
    Waiter w(co_await boost::asio::this_coro::executor);
    waiters_.push_back(&w);
    Queued queued{waiters_, &w};
    Context::Registration reg;
    if (ctx) reg = ctx->OnDone([&w] { w.timer.cancel(); });
    co_await w.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return w.granted;
  }

  bool locked_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace halvex::net
