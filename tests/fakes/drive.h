#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace halvex::fakes {

// Runs the test's loop until the coroutine completes or `limit` passes; empty when it did not finish.
// An exception from the coroutine is rethrown here.
template <class T>
std::optional<T> Drive(boost::asio::io_context& ioc, boost::asio::awaitable<T> a,
                       std::chrono::milliseconds limit) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
    finished = true;
    failure = e;
    if (!e) result = std::move(v);
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!finished && std::chrono::steady_clock::now() < deadline)
    ioc.run_one_for(std::chrono::milliseconds(10));
  if (failure) std::rethrow_exception(failure);
  return result;
}

// Runs the test's loop until pred holds or `limit` passes; whether it holds.
inline bool Settle(boost::asio::io_context& ioc, const std::function<bool()>& pred,
                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < deadline)
    ioc.run_one_for(std::chrono::milliseconds(10));
  return pred();
}

}  // namespace halvex::fakes
