#pragma once

#include <openssl/rand.h>

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/pass_through.h"

namespace halvex::net {

// A pass-through stream under a client WebSocket that lets the close frame answering the peer's close
// carry the peer's status and reason (the WebSocket layer alone would echo the status only, and answer
// an empty close frame with 1000).
template <class Next>
class CloseEcho : public PassThrough<Next> {
 public:
  using PassThrough<Next>::PassThrough;

  // The payload to send in our answer to the peer's close frame: status and reason, or nothing.
  void ExpectEcho(std::string payload) { echo_ = std::move(payload); }

  // The reason that goes with our own close 1009 when a message is over the size limit (the layer
  // itself sends that status without a reason).
  void SetTooBigReason(std::string reason) { tooBigReason_ = std::move(reason); }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    namespace asio = boost::asio;
    using Sig = void(boost::system::error_code, std::size_t);
    std::optional<std::string> frame;
    const std::size_t n = asio::buffer_size(buffers);
    if (n == 8 && (echo_ || !tooBigReason_.empty())) {
      // The layer's own close frames are masked with a two-byte status: 0x88 0x82, key, status.
      std::array<unsigned char, 8> f{};
      asio::buffer_copy(asio::buffer(f), buffers);
      if (f[0] == 0x88 && f[1] == 0x82) {
        const unsigned code = (static_cast<unsigned>(f[6] ^ f[2]) << 8) | static_cast<unsigned>(f[7] ^ f[3]);
        if (echo_) {
          frame = maskedClose(*echo_);
          echo_.reset();
        } else if (code == 1009) {
          std::string payload{static_cast<char>(0x03), static_cast<char>(0xF1)};
          frame = maskedClose(payload + tooBigReason_);
        }
      }
    }
    return asio::async_initiate<Handler, Sig>(
        [this, n](auto h, const ConstBuffers& b, std::optional<std::string> f) {
          if (!f) {
            next_.async_write_some(b, std::move(h));
            return;
          }
          auto bytes = std::make_shared<std::string>(std::move(*f));
          auto ex = asio::get_associated_executor(h, next_.get_executor());
          asio::async_write(next_, asio::buffer(*bytes),
                            asio::bind_executor(ex, [bytes, n, h = std::move(h)](boost::system::error_code ec,
                                                                                 std::size_t) mutable {
                              std::move(h)(ec, ec ? 0 : n);
                            }));
        },
        handler, buffers, std::move(frame));
  }

 private:
  static std::string maskedClose(const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x88);
    f += static_cast<char>(0x80 | payload.size());
    unsigned char key[4] = {0, 0, 0, 0};
    RAND_bytes(key, sizeof key);
    f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      f += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]);
    return f;
  }

  using PassThrough<Next>::next_;
  std::optional<std::string> echo_;
  std::string tooBigReason_;
};

}  // namespace halvex::net
