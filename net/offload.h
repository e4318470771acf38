#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvex::net {

// The small pool for work that blocks (key derivation, D-Bus calls, libcurl transfers).
boost::asio::thread_pool& BlockingPool();

// Runs fn on the blocking pool and resumes the caller on its own executor with fn's result.
// fn must not touch state owned by the event loop.
template <class F>
auto OffLoop(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  // Plain callbacks rather than a coroutine on the pool: no coroutine frame ever changes threads.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [ex](auto handler, F f) mutable {
        asio::post(BlockingPool(), [ex, f = std::move(f), handler = std::move(handler)]() mutable {
          R r = f();
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace halvex::net
