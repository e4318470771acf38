#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace halvex::net {

// The small pool for work that blocks (key derivation, D-Bus calls, libcurl transfers).
boost::asio::thread_pool& BlockingPool();

// Runs fn on the blocking pool and resumes the awaiting coroutine on its own executor with fn's result.
// fn must not touch state owned by the event loop. Not a coroutine itself, so a temporary lambda is a
// safe argument.
template <class F>
auto OffLoop(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [](auto handler, F f) {
        auto ex = asio::get_associated_executor(handler);
        // The guard keeps the loop from running out of work until this thread has left post() for good:
        // without it the loop could run the handler, return from run() and be destroyed while post() is
        // still waking it.
        auto work = asio::make_work_guard(ex);
        asio::post(BlockingPool(),
                   [ex, work = std::move(work), f = std::move(f), handler = std::move(handler)]() mutable {
                     R r = f();
                     asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
                       std::move(handler)(std::move(r));
                     });
                     work.reset();
                   });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace halvex::net
