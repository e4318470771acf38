#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "net/pass_through.h"

namespace halvex::net {

// A pass-through stream under a WebSocket that can hold back what is written while the writer knows
// more follows at once, and send it all with the next write that is not held: many small frames then
// cost one system call (and over TLS one record) instead of one each. Only complete writes are held,
// so the peer never waits for a frame whose writer has moved on; the writer that is not held flushes.
template <class Next>
class Coalesce : public PassThrough<Next> {
 public:
  using PassThrough<Next>::PassThrough;

  // Held bytes are flushed before they would pass this size.
  static constexpr std::size_t kLimit = 64 * 1024;

  // While set, complete writes that fit are kept instead of sent.
  void Hold(bool hold) { hold_ = hold; }
  bool HasHeld() const { return !held_.empty(); }

  // The layer above has at most one write in flight, so the held bytes and the bytes being sent are
  // never touched by two writes at once.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    namespace asio = boost::asio;
    using Sig = void(boost::system::error_code, std::size_t);
    return asio::async_initiate<Handler, Sig>(
        [this](auto h, const ConstBuffers& b) {
          const std::size_t n = asio::buffer_size(b);
          if (held_.empty() && !(hold_ && n <= kLimit)) {
            next_.async_write_some(b, std::move(h));
            return;
          }
          append(b);
          // From here on one type for every handler: the layer above writes with many kinds of handler,
          // and a copy of the write machinery (over TLS a large one) for each would double its code.
          const boost::asio::any_io_executor ex = asio::get_associated_executor(h, next_.get_executor());
          auto shared = std::make_shared<decltype(h)>(std::move(h));
          Done done = [shared, n](boost::system::error_code ec) { std::move(*shared)(ec, ec ? 0 : n); };
          if (hold_ && held_.size() <= kLimit) {
            asio::post(ex, [done = std::move(done)] { done(boost::system::error_code{}); });
            return;
          }
          sendHeld(ex, std::move(done));
        },
        handler, buffers);
  }

 private:
  using Done = std::function<void(boost::system::error_code)>;

  void sendHeld(const boost::asio::any_io_executor& ex, Done done) {
    namespace asio = boost::asio;
    // The bytes travel with the operation, not the layer: a connection torn down while the write is
    // pending completes it after the layer is gone.
    auto bytes = std::make_shared<std::string>(std::move(held_));
    held_.clear();
    asio::async_write(next_, asio::buffer(*bytes),
                      asio::bind_executor(ex, [bytes, done = std::move(done)](boost::system::error_code ec,
                                                                              std::size_t) { done(ec); }));
  }

  template <class ConstBuffers>
  void append(const ConstBuffers& b) {
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      const boost::asio::const_buffer cb(*it);
      held_.append(static_cast<const char*>(cb.data()), cb.size());
    }
  }

  using PassThrough<Next>::next_;
  bool hold_ = false;
  std::string held_;
};

}  // namespace halvex::net
