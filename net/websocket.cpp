/*
 * Dials a WebSocket over plain TCP or TLS and wraps the result in a WsConn. DialWebSocket parses
 * the URL and then loops: parseTarget splits it into host, port and resource, and dialHop
 * connects, does the TLS and upgrade handshakes, and either returns a Conn or reports a redirect
 * location, which the loop resolves against the current URL. Conn owns the Beast stream, stacked
 * over CloseEcho, Coalesce and the socket. Each Read, Write or Flush registers CloseNow on its
 * context, so a context that ends closes the socket and fails the pending operation.
 */
#include "net/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <optional>

#include "base/format.h"
#include "net/close_echo.h"
#include "net/coalesce.h"

namespace halvex::net {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// Completion token that returns the error code (and any result) as a tuple instead of throwing, so
// each failure becomes an Error value.
constexpr auto tuple = asio::as_tuple(use_awaitable);

using PlainWs = websocket::stream<CloseEcho<Coalesce<beast::tcp_stream>>>;
using TlsWs = websocket::stream<CloseEcho<Coalesce<ssl::stream<beast::tcp_stream>>>>;

// The two overloads let templated code reach the raw TCP socket under every layer with one name,
// whichever stream type it holds.
tcp::socket& socketOf(PlainWs& ws) {
  return beast::get_lowest_layer(ws).socket();
}
tcp::socket& socketOf(TlsWs& ws) {
  return beast::get_lowest_layer(ws).socket();
}

// Errors are discarded, so this may run on a socket that is already shut down or closed.
void closeSocket(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// For example, code 1000 with reason "bye" gives `websocket closed: status 1000 reason "bye"`; an
// empty reason adds nothing after the status.
std::string closeText(const websocket::close_reason& cr) {
  std::string t = "websocket closed: status " + std::to_string(cr.code);
  if (!cr.reason.empty()) t += " reason \"" + std::string(cr.reason.data(), cr.reason.size()) + "\"";
  return t;
}

// Ws is PlainWs or TlsWs; the destructor closes the socket, so any operation still pending fails.
template <class Ws>
class Conn final : public WsConn {
 public:
  Conn(std::unique_ptr<Ws> ws, DialOptions opts) : ws_(std::move(ws)), opts_(std::move(opts)) {
    // Beast fails a message longer than readLimit with message_too_big, which Read turns into a
    // 1009 error.
    ws_->read_message_max(opts_.readLimit);
    ws_->next_layer().SetTooBigReason(tooBigText());
    // Closing handshakes (ours after a protocol error, or the answer to the peer's close) wait at most
    // this long for the peer to finish; the session has nothing left to say by then.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.closeWait);
    // No idle timeout and no automatic pings: the stream itself never drops a quiet connection.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_->set_option(limits);
    // Answer the peer's close frame with its own status and reason (or an empty frame with an empty one).
    ws_->control_callback([ws = ws_.get()](websocket::frame_type kind, beast::string_view reason) {
      if (kind != websocket::frame_type::close) return;
      // Code 0 means the peer's close frame carried no status, and the echo is then an empty
      // payload.
      const auto code = static_cast<std::uint16_t>(ws->reason().code);
      std::string payload;
      if (code != 0) {
        // Status goes first in network byte order: 1001 becomes the bytes 0x03 and 0xE9, followed
        // by the reason.
        payload += static_cast<char>(code >> 8);
        payload += static_cast<char>(code & 0xFF);
        payload.append(reason.data(), reason.size());
      }
      ws->next_layer().ExpectEcho(std::move(payload));
    });
  }
  ~Conn() override { CloseNow(); }

  asio::awaitable<Result<std::string>> Read(ContextPtr ctx) override {
    // A context that has already ended fails at once, without touching the stream.
    if (ctx->Done()) co_return Error("read: " + ctx->ErrText());
    auto reg = ctx->OnDone([this] { CloseNow(); });
    // Drops whatever a previous failed read left in the buffer, so the message starts empty.
    buf_.consume(buf_.size());
    auto [ec, n] = co_await ws_->async_read(buf_, tuple);
    if (!ec) {
      std::string msg(static_cast<const char*>(buf_.data().data()), buf_.size());
      buf_.consume(buf_.size());
      // One large message must not keep a large buffer alive: past 64 KiB of capacity the buffer
      // is shrunk after copying.
      if (buf_.capacity() > 65536) buf_.shrink_to_fit();
      co_return msg;
    }
    if (ec == websocket::error::message_too_big) {
      co_return Error("read: " + tooBigText(), websocket::close_code::too_big);
    }
    if (ec == websocket::error::closed) {
      const auto& cr = ws_->reason();
      co_return Error("read: " + closeText(cr), cr.code);
    }
    // The context's own error text wins over the socket error that CloseNow caused.
    if (ctx->Done()) co_return Error("read: " + ctx->ErrText());
    co_return Error("read: " + ec.message());
  }

  asio::awaitable<Status> Write(ContextPtr ctx, std::string_view text, bool more) override {
    if (ctx->Done()) co_return Error("write: " + ctx->ErrText());
    // Every message goes out as a text frame.
    ws_->text(true);
    // The Coalesce layer is told before the write whether to hold its output; Hold(false)
    // afterwards resets it whatever the outcome.
    coalesce().Hold(more);
    // A frame that will be held anyway is framed in place: no trip through the event loop, which under
    // load is most of what a small frame costs. (The frame header is at most 14 bytes.)
    if (coalesce().WouldHold(text.size() + 14)) {
      boost::system::error_code ec;
      ws_->write(asio::buffer(text.data(), text.size()), ec);
      coalesce().Hold(false);
      if (!ec) co_return Status{};
      co_return Error("write: " + ec.message());
    }
    // A write that cannot finish in time leaves the stream unusable: close it.
    auto reg = ctx->OnDone([this] { CloseNow(); });
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text.data(), text.size()), tuple);
    coalesce().Hold(false);
    if (!ec) co_return Status{};
    if (ctx->Done()) co_return Error("write: " + ctx->ErrText());
    co_return Error("write: " + ec.message());
  }

  // With nothing held there is nothing to send, and the call succeeds even when the context has
  // ended.
  asio::awaitable<Status> Flush(ContextPtr ctx) override {
    if (!coalesce().HasHeld()) co_return Status{};
    if (ctx->Done()) co_return Error("write: " + ctx->ErrText());
    auto reg = ctx->OnDone([this] { CloseNow(); });
    // An empty write through the layer sends what it holds.
    auto [ec, n] = co_await asio::async_write(ws_->next_layer(), asio::const_buffer(), tuple);
    if (!ec) co_return Status{};
    if (ctx->Done()) co_return Error("write: " + ctx->ErrText());
    co_return Error("write: " + ec.message());
  }

  asio::awaitable<void> CloseHandshake(std::uint16_t code, std::string reason,
                                       std::chrono::nanoseconds wait) override {
    auto self = co_await asio::this_coro::executor;
    asio::steady_timer timer(self);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(wait));
    // If the wait runs out, the socket is closed, which ends async_close; cancelling the timer
    // afterwards gives an error code, so the callback then does nothing.
    timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) CloseNow();
    });
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    // The close result is ignored: a peer that never answers is handled by the timer.
    co_await ws_->async_close(cr, tuple);
    timer.cancel();
  }

  void CloseNow() override { closeSocket(socketOf(*ws_)); }

 private:
  // ws_ sits over CloseEcho, which sits over Coalesce.
  auto& coalesce() { return ws_->next_layer().next_layer(); }

  std::string tooBigText() const {
    // Reports the first size refused: a limit of 8388608 gives "read limited at 8388609 bytes".
    return "read limited at " + std::to_string(opts_.readLimit + 1) + " bytes";
  }

  std::unique_ptr<Ws> ws_;
  DialOptions opts_;
  beast::flat_buffer buf_;
};

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string resource;
};

Result<Target> parseTarget(const boost::urls::url& u) {
  Target t;
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss" || scheme == "https") {
    t.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return Error("unsupported URL scheme " + Quote(scheme));
  }
  // IPv6 hosts take the encoded address form; the host header keeps the brackets, as in
  // "[::1]:8080".
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = std::string(u.encoded_host_address());
  } else {
    t.host = std::string(u.host_address());
  }
  if (t.host.empty()) return Error("URL has no host");
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(u.encoded_host_and_port());
  t.resource = std::string(u.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

// A port of plain digits in range; anything else is left to the resolver to judge.
std::optional<unsigned short> numericPort(const std::string& p) {
  unsigned short v = 0;
  const char* end = p.data() + p.size();
  const auto [stop, ec] = std::from_chars(p.data(), end, v);
  // The length check also refuses strings of more than five digits, such as "000080", that
  // from_chars would accept.
  if (ec != std::errc{} || stop != end || p.size() > 5) return std::nullopt;
  return v;
}

void tune(tcp::socket& s) {
  TuneSocket(s.native_handle());
}

// Dials one hop. On a redirect answer, sets `location` and returns no connection.
template <class Ws>
asio::awaitable<Result<std::unique_ptr<WsConn>>> dialHop(ContextPtr ctx, const Target& t, DialOptions& opts,
                                                         std::unique_ptr<Ws> ws, std::string& location) {
  // The resolver and the socket are closed by the context's callback, so an ending context aborts
  // whichever step is in progress.
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto& sock = socketOf(*ws);
  auto reg = ctx->OnDone([&] {
    resolver.cancel();
    closeSocket(sock);
  });
  auto fail = [&](const std::string& what, boost::system::error_code ec) {
    // Once the context has ended, its text replaces the socket error.
    return Error("dial " + t.hostHeader + ": " + what + ": " + (ctx->Done() ? ctx->ErrText() : ec.message()));
  };

  boost::system::error_code literal;
  const auto addr = asio::ip::make_address(t.host, literal);
  const auto port = numericPort(t.port);
  if (!literal && port) {
    // An address needs no resolver (whose first use starts a thread).
    auto [cec] = co_await sock.async_connect(tcp::endpoint(addr, *port), tuple);
    // Done is checked again after each step, because an operation may complete successfully just
    // as the context ends.
    if (cec || ctx->Done()) co_return fail("connect", cec);
  } else {
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, tuple);
    if (rec || ctx->Done()) co_return fail("resolve", rec);
    auto [cec, ep] = co_await asio::async_connect(sock, endpoints, tuple);
    if (cec || ctx->Done()) co_return fail("connect", cec);
  }
  tune(sock);

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& stream = ws->next_layer().next_layer().next_layer();
    boost::system::error_code ipec;
    asio::ip::make_address(t.host, ipec);
    // Server name indication is only for names, never for address literals.
    if (ipec && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
      co_return Error("dial " + t.hostHeader + ": cannot set server name");
    }
    // The peer's certificate must chain to the context's roots and match t.host.
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(t.host));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, tuple);
    if (hec || ctx->Done()) co_return fail("tls handshake", hec);
  }

  websocket::response_type res;
  auto [wec] = co_await ws->async_handshake(res, t.hostHeader, t.resource, tuple);
  if (wec || ctx->Done()) {
    // A status of 0 means no HTTP response head was read, so the socket error is reported instead.
    const unsigned status = res.result_int();
    // A 3xx answer with a Location header is a redirect: the location is handed back with a null
    // connection and no error.
    if (!ctx->Done() && status >= 300 && status < 400 && res.count(beast::http::field::location)) {
      location = std::string(res[beast::http::field::location]);
      co_return std::unique_ptr<WsConn>();
    }
    if (!ctx->Done() && status != 0 && status != 101) {
      co_return Error("dial " + t.hostHeader + ": expected handshake response status code 101 but got " +
                      std::to_string(status));
    }
    co_return fail("websocket handshake", wec);
  }
  // We offered no subprotocol and no extension: a server that picks one speaks something else.
  if (res.count(beast::http::field::sec_websocket_protocol)) {
    co_return Error("dial " + t.hostHeader + ": server selected a subprotocol that was not offered");
  }
  if (res.count(beast::http::field::sec_websocket_extensions)) {
    co_return Error("dial " + t.hostHeader + ": server selected an extension that was not offered");
  }
  // With auto-fragmentation off, each message is sent as a single frame.
  ws->auto_fragment(false);
  co_return std::unique_ptr<WsConn>(std::make_unique<Conn<Ws>>(std::move(ws), opts));
}

}  // namespace

void TuneSocket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // Keep-alive starts after 15 s of silence and probes every 15 s, up to 9 times, so a dead peer
  // is detected after roughly 15 + 9 × 15 = 150 s.
  int idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

asio::awaitable<Result<std::unique_ptr<WsConn>>> DialWebSocket(ContextPtr ctx, std::string url,
                                                               DialOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  auto parsed = boost::urls::parse_uri_reference(url);
  // Only absolute URLs are accepted; a reference such as "/path" has no scheme.
  if (!parsed || !parsed->has_scheme()) co_return Error("dial: invalid URL " + Quote(url));
  boost::urls::url current = *parsed;
  // Redirects are followed for as long as the dial context lasts.
  for (;;) {
    auto target = parseTarget(current);
    if (!target) co_return Error("dial: " + target.error().text);
    std::string location;
    Result<std::unique_ptr<WsConn>> hop;
    if (target->tls) {
      // A TLS URL requires TLS settings, including one reached through a redirect from a plain
      // URL.
      if (!opts.tls) co_return Error("dial: no TLS settings");
      auto ws = std::make_unique<TlsWs>(ex, *opts.tls);
      hop = co_await dialHop<TlsWs>(ctx, *target, opts, std::move(ws), location);
    } else {
      auto ws = std::make_unique<PlainWs>(ex);
      hop = co_await dialHop<PlainWs>(ctx, *target, opts, std::move(ws), location);
    }
    if (!hop) co_return hop.error();
    // A null connection without an error means dialHop stored a redirect location.
    if (*hop) co_return std::move(*hop);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!ref) co_return Error("dial: invalid redirect location " + Quote(location));
    if (auto r = current.resolve(*ref); !r)
      co_return Error("dial: invalid redirect location " + Quote(location));
  }
}

}  // namespace halvex::net
