#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvex::net {

// The small pool for work that blocks (key derivation, D-Bus calls, libcurl transfers).
boost::asio::thread_pool& BlockingPool();

// Runs fn on the blocking pool and resumes the caller on its own executor with fn's result.
// fn must not touch agent state owned by the event loop; its result type must be default-constructible.
template <class F>
auto OffLoop(F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      BlockingPool(), [f = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace halvex::net
