#pragma once

#include <boost/beast/websocket/teardown.hpp>
#include <concepts>
#include <cstddef>
#include <utility>

namespace halvex::net {

// The common part of the stream layers we put under a WebSocket: reads, the executor and the teardown go
// straight to the next layer; a layer adds its own async_write_some.
template <class Next>
class PassThrough {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit PassThrough(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // The synchronous forms (with or without an error code), so the WebSocket's synchronous write may be
  // used on the layers (see Coalesce).
  template <class... Args>
  std::size_t read_some(Args&&... args) {
    return next_.read_some(std::forward<Args>(args)...);
  }
  template <class... Args>
  std::size_t write_some(Args&&... args) {
    return next_.write_some(std::forward<Args>(args)...);
  }

 protected:
  Next next_;
};

// A layer built on PassThrough. The teardown functions below take the layer's own type (the WebSocket's
// catch-all for unknown streams would win over a reference to the base), constrained to these layers.
template <class Layer>
concept PassThroughLayer = std::derived_from<Layer, PassThrough<typename Layer::next_layer_type>>;

// The WebSocket tears down the layer under ours.
template <PassThroughLayer Layer, class Handler>
void async_teardown(boost::beast::role_type role, Layer& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <PassThroughLayer Layer>
void teardown(boost::beast::role_type role, Layer& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

}  // namespace halvex::net
