#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace halvex::net {

namespace asio = boost::asio;

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Why a context ended.
enum class EndReason { none, canceled, deadline };

// A node of the cancellation tree: it ends when cancelled, when its deadline passes, or when its parent
// ends (taking the parent's reason). Operations bound to it are interrupted through OnDone callbacks.
// A context lives on the event loop's thread; Flag() lets blocking work on other threads watch it.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // Removes its callback when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    std::weak_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
  };

  // A context that ends only through Cancel().
  static ContextPtr Background(asio::any_io_executor ex);

  explicit Context(asio::any_io_executor ex);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A child that ends with this context.
  ContextPtr Child();
  // A child that also ends `timeout` from now with the reason deadline; a timeout <= 0 has already passed.
  ContextPtr WithTimeout(std::chrono::nanoseconds timeout);

  // Ends the context (and its children) with the reason canceled; no effect once ended.
  void Cancel();

  bool Done() const { return reason_ != EndReason::none; }
  EndReason Reason() const { return reason_; }
  // "context canceled" or "context deadline exceeded"; empty while running.
  std::string ErrText() const;
  Error Err() const { return Error(ErrText()); }

  // Calls fn once on the loop thread when the context ends. Nothing is called when it has already ended:
  // check Done() first (on the same thread, nothing can end it in between).
  [[nodiscard]] Registration OnDone(std::function<void()> fn);

  // True once the context has ended; safe to read from any thread.
  std::shared_ptr<const std::atomic<bool>> Flag() const { return flag_; }

  const asio::any_io_executor& Executor() const { return ex_; }

 private:
  void end(EndReason why);

  asio::any_io_executor ex_;
  EndReason reason_ = EndReason::none;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t nextId_ = 1;
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<asio::steady_timer> timer_;
  ContextPtr parent_;  // keeps the parent's registration valid
  Registration parentReg_;
};

// Waits `d` or until ctx ends; true when the whole duration passed.
asio::awaitable<bool> Sleep(ContextPtr ctx, std::chrono::nanoseconds d);

// Waits until ctx ends.
asio::awaitable<void> WaitDone(ContextPtr ctx);

}  // namespace halvex::net
