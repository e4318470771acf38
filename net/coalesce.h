#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/pass_through.h"

namespace halvex::net {

// A pass-through stream under a WebSocket that can hold back what is written while the writer knows
// more follows at once, and send it all with the next write that is not held: many small frames then
// cost one system call (and over TLS one record) instead of one each. Only complete writes are held,
// so the peer never waits for a frame whose writer has moved on; the writer that is not held flushes.
//
// The layer also keeps the stream under it to one write at a time. Besides the WebSocket's own writes
// (its control frames included), a flush and synchronous held writes reach it without the WebSocket's
// write lock; a write that must send while another is in flight queues its bytes behind it.
template <class Next>
class Coalesce : public PassThrough<Next> {
 public:
  template <class... Args>
  explicit Coalesce(Args&&... args) : PassThrough<Next>(std::forward<Args>(args)...) {
    st_->owner = this;
  }
  ~Coalesce() { st_->owner = nullptr; }
  Coalesce(const Coalesce&) = delete;
  Coalesce& operator=(const Coalesce&) = delete;

  // Held bytes are flushed before they would pass this size.
  static constexpr std::size_t kLimit = 64 * 1024;

  // While set, complete writes that fit are kept instead of sent.
  void Hold(bool hold) { hold_ = hold; }
  bool HasHeld() const { return !st_->held.empty(); }
  // Whether a write of `n` bytes now would be held (and so never touches the stream below).
  bool WouldHold(std::size_t n) const { return hold_ && st_->held.size() + n <= kLimit; }

  // Synchronous writes are held writes only: they cost no trip through the event loop. A write that
  // would have to reach the stream below fails with would_block instead.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    const std::size_t n = boost::asio::buffer_size(buffers);
    if (!WouldHold(n)) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    append(buffers);
    ec = {};
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    namespace asio = boost::asio;
    using Sig = void(boost::system::error_code, std::size_t);
    return asio::async_initiate<Handler, Sig>(
        [this](auto h, const ConstBuffers& b) {
          const std::size_t n = asio::buffer_size(b);
          // From here on one type for every handler: the layer above writes with many kinds of handler,
          // and a copy of the write machinery (over TLS a large one) for each would double its code.
          const asio::any_io_executor ex = asio::get_associated_executor(h, next_.get_executor());
          Done done(std::move(h), ex, n);
          State& st = *st_;
          Buffers direct{};
          if (WouldHold(n)) {
            append(b);
            asio::post(ex, [done = std::move(done)]() mutable { done(boost::system::error_code{}); });
          } else if (st.busy) {
            append(b);
            st.waiting.push_back(std::move(done));
          } else if (st.held.empty() && fill(direct, b)) {
            // Nothing to join: straight from the writer's bytes, which stay valid until it completes.
            send(direct, nullptr, std::move(done), {});
          } else {
            append(b);
            sendHeld(std::move(done), {});
          }
        },
        handler, buffers);
  }

 private:
  // One writer's completion, type-erased with a single allocation; called once, on its own executor.
  class Done {
   public:
    template <class H>
    Done(H h, boost::asio::any_io_executor ex, std::size_t n)
        : p_(std::make_unique<Impl<H>>(std::move(h), std::move(ex), n)) {}
    void operator()(boost::system::error_code ec) {
      auto p = std::move(p_);
      p->Call(ec);
    }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void Call(boost::system::error_code ec) = 0;
    };
    template <class H>
    struct Impl final : Base {
      Impl(H handler, boost::asio::any_io_executor e, std::size_t count)
          : h(std::move(handler)), ex(std::move(e)), n(count) {}
      void Call(boost::system::error_code ec) override {
        boost::asio::dispatch(ex, [h = std::move(h), ec, n = n]() mutable { std::move(h)(ec, ec ? 0 : n); });
      }
      H h;
      boost::asio::any_io_executor ex;
      std::size_t n;
    };
    std::unique_ptr<Base> p_;
  };

  // The WebSocket writes a frame header and its payload: a few buffers, unused ones empty.
  using Buffers = std::array<boost::asio::const_buffer, 4>;

  template <class ConstBuffers>
  static bool fill(Buffers& out, const ConstBuffers& b) {
    std::size_t i = 0;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      if (i == out.size()) return false;
      out[i++] = boost::asio::const_buffer(*it);
    }
    return true;
  }

  // What a write in flight needs after the layer is gone: a connection torn down while a write is
  // pending completes it later.
  struct State {
    Coalesce* owner = nullptr;
    bool busy = false;
    std::string held;
    std::vector<Done> waiting;  // writers queued behind the write in flight; their bytes are in `held`
  };

  void sendHeld(Done first, std::vector<Done> rest) {
    auto bytes = std::make_shared<std::string>(std::move(st_->held));
    st_->held.clear();
    const Buffers one{boost::asio::buffer(*bytes)};
    send(one, std::move(bytes), std::move(first), std::move(rest));
  }

  // Writes whole (a partial write would let a queued writer's bytes into the middle of a frame).
  void send(const Buffers& buffers, std::shared_ptr<std::string> owned, Done first, std::vector<Done> rest) {
    st_->busy = true;
    boost::asio::async_write(next_, buffers,
                             [st = st_, owned = std::move(owned), first = std::move(first),
                              rest = std::move(rest)](boost::system::error_code ec, std::size_t) mutable {
                               st->busy = false;
                               if (!st->waiting.empty()) {
                                 auto next = std::move(st->waiting);
                                 st->waiting.clear();
                                 Done head = std::move(next.front());
                                 next.erase(next.begin());
                                 if (st->owner) {
                                   st->owner->sendHeld(std::move(head), std::move(next));
                                 } else {
                                   st->held.clear();
                                   head(boost::asio::error::operation_aborted);
                                   for (auto& d : next) d(boost::asio::error::operation_aborted);
                                 }
                               }
                               first(ec);
                               for (auto& d : rest) d(ec);
                             });
  }

  template <class ConstBuffers>
  void append(const ConstBuffers& b) {
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      const boost::asio::const_buffer cb(*it);
      st_->held.append(static_cast<const char*>(cb.data()), cb.size());
    }
  }

  using PassThrough<Next>::next_;
  bool hold_ = false;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace halvex::net
