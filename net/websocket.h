#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/context.h"

namespace boost::asio::ssl {
class context;
}

namespace halvex::net {

// The largest message accepted from the peer.
inline constexpr std::size_t kMaxMessage = 8388608;

// One client WebSocket connection. Reads and writes are bound to a context: when it ends, the
// connection is closed and the operation fails. One read and one write may be in flight at once.
class WsConn {
 public:
  virtual ~WsConn() = default;

  // Reads one whole message (text or binary alike). A message over the limit is answered with a close
  // frame 1009; a close from the peer is echoed and reported with its status in Error::closeStatus.
  virtual boost::asio::awaitable<Result<std::string>> Read(ContextPtr ctx) = 0;

  // Writes one text message. With `more`, the writer promises another Write (or a Flush) at once, and
  // the message may be held back to go out with that one.
  virtual boost::asio::awaitable<Status> Write(ContextPtr ctx, std::string_view text, bool more = false) = 0;

  // Sends whatever earlier writes with `more` held back.
  virtual boost::asio::awaitable<Status> Flush(ContextPtr ctx) = 0;

  // Sends a close frame and waits up to `wait` for the peer's close frame.
  virtual boost::asio::awaitable<void> CloseHandshake(std::uint16_t code, std::string reason,
                                                      std::chrono::nanoseconds wait) = 0;

  // Closes the socket at once, without a close frame. Pending operations fail.
  virtual void CloseNow() = 0;
};

struct DialOptions {
  std::shared_ptr<boost::asio::ssl::context> tls;  // for wss and https
  std::size_t readLimit = kMaxMessage;
  std::chrono::nanoseconds closeWait = std::chrono::seconds(5);  // after our own 1009 close frame
};

// Dials ws, wss, http or https URLs with an HTTP/1.1 upgrade carrying only the standard headers,
// following redirects for as long as ctx lasts.
boost::asio::awaitable<Result<std::unique_ptr<WsConn>>> DialWebSocket(ContextPtr ctx, std::string url,
                                                                      DialOptions opts);

// Sets TCP_NODELAY and keep-alive (15 s idle) on a connected socket's descriptor.
void TuneSocket(int fd);

}  // namespace halvex::net
