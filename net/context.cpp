/*
 * Implements the cancellation tree. A context ends once, through Cancel, its deadline timer or its
 * parent ending; end() records the reason, sets the cross-thread flag, stops the timer, drops its
 * hook on the parent and runs every registered callback. A child holds a shared pointer to its
 * parent, while the parent's callback and the timer hold only weak pointers to the child. Sleep
 * and WaitDone are built on OnDone cancelling a timer.
 */
#include "net/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace halvex::net {

// Releases this registration's own callback before taking over the other's; zeroing o.id_ keeps
// o's destructor from erasing the callback now owned here.
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Context::Registration::reset() {
  if (id_ != 0) {
    // When the context is already gone, lock() fails and there is nothing left to erase.
    if (auto c = ctx_.lock()) c->callbacks_.erase(id_);
    id_ = 0;
  }
  ctx_.reset();
}

ContextPtr Context::Background(asio::any_io_executor ex) {
  return std::make_shared<Context>(std::move(ex));
}

Context::Context(asio::any_io_executor ex) : ex_(std::move(ex)) {}

// Callbacks are not run here, but the flag still turns true, so threads watching Flag() stop as
// well.
Context::~Context() {
  parentReg_.reset();
  if (timer_) timer_->cancel();
  flag_->store(true);
}

ContextPtr Context::Child() {
  auto child = std::make_shared<Context>(ex_);
  child->parent_ = shared_from_this();
  if (Done()) {
    child->end(reason_);
    return child;
  }
  std::weak_ptr<Context> weak = child;
  // end() sets reason_ before it runs callbacks, so the child takes the parent's reason; the
  // child's parent_ keeps the parent alive for this callback.
  child->parentReg_ = OnDone([weak, this] {
    if (auto c = weak.lock()) c->end(reason_);
  });
  return child;
}

ContextPtr Context::WithTimeout(std::chrono::nanoseconds timeout) {
  auto child = Child();
  if (child->Done()) return child;
  // A zero or negative timeout ends the child at once with deadline, and no timer is made.
  if (timeout <= std::chrono::nanoseconds::zero()) {
    child->end(EndReason::deadline);
    return child;
  }
  child->timer_ = std::make_unique<asio::steady_timer>(ex_);
  child->timer_->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  std::weak_ptr<Context> weak = child;
  child->timer_->async_wait([weak](boost::system::error_code ec) {
    // A cancelled timer (from end or the destructor) reports an error; only a real expiry ends the
    // context.
    if (ec) return;
    if (auto c = weak.lock()) c->end(EndReason::deadline);
  });
  return child;
}

void Context::Cancel() {
  end(EndReason::canceled);
}

std::string Context::ErrText() const {
  switch (reason_) {
    case EndReason::canceled:
      return "context canceled";
    case EndReason::deadline:
      return "context deadline exceeded";
    case EndReason::none:
      break;
  }
  return {};
}

Context::Registration Context::OnDone(std::function<void()> fn) {
  if (Done()) return {};
  const auto id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  return Registration(weak_from_this(), id);
}

void Context::end(EndReason why) {
  if (Done()) return;
  reason_ = why;
  flag_->store(true);
  if (timer_) timer_->cancel();
  parentReg_.reset();
  // Callbacks may release registrations or drop the last reference to this context.
  auto self = shared_from_this();
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  // Ids only grow, so the map runs callbacks in the order they were registered.
  for (auto& [id, fn] : callbacks) fn();
}

asio::awaitable<bool> Sleep(ContextPtr ctx, std::chrono::nanoseconds d) {
  if (ctx->Done()) co_return false;
  asio::steady_timer timer(ctx->Executor());
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(d));
  auto reg = ctx->OnDone([&timer] { timer.cancel(); });
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // A cancel from OnDone gives operation_aborted and so false; an expiry in the same turn as ctx
  // ending is also false.
  co_return !ec && !ctx->Done();
}

asio::awaitable<void> WaitDone(ContextPtr ctx) {
  while (!ctx->Done()) {
    // Each Sleep returns after a day or as soon as ctx ends; the loop condition decides.
    co_await Sleep(ctx, std::chrono::hours(24));
  }
}

}  // namespace halvex::net
