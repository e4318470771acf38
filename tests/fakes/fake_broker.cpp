#include "fakes/fake_broker.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <stdexcept>

#include "fakes/secrets.h"
#include "fakes/tcp_segments.h"

namespace halvex::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// With this completion token each async operation returns its error code inside a tuple instead of
// throwing, so failures are handled as values.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Every spawned coroutine holds a shared_ptr to this, so the acceptor, counters and socket list
// stay valid while coroutines finish after the FakeBroker itself is gone.
struct FakeBroker::State {
  asio::any_io_executor ex;
  Handler handler;
  Options opts;
  // Bound to port 0 on loopback so the system picks a free port; port() reads it back from the
  // acceptor.
  tcp::acceptor acceptor;
  // Set only when opts.tls is true, and serveConn dereferences it only in that branch.
  std::unique_ptr<ssl::context> tls;
  std::size_t connections = 0;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // Weak pointers, so this list does not keep streams alive; entries of finished connections stay
  // behind as expired pointers that the destructor skips.
  std::list<std::weak_ptr<tcp::socket>> sockets;  // every connection's socket, to drop them at the end
  bool stopped = false;

  State(asio::any_io_executor e, Handler h, Options o)
      : ex(e),
        handler(std::move(h)),
        opts(std::move(o)),
        acceptor(e, {asio::ip::make_address("127.0.0.1"), 0}) {}
};

namespace {

// Reaches the TCP socket under either stream stack (plain tcp_stream, or TLS over tcp_stream), for
// closing, linger and the native handle.
template <class Stream>
tcp::socket& lowest(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

// Messages read by the connection's one reader, waiting for the script to take them.
struct Inbox {
  std::deque<FakeBroker::Message> messages;
  bool ended = false;
  // Checked only between reads, so a read already in progress still completes and its message is
  // queued.
  bool stopReading = false;
  // Stays -1 unless the agent's close frame carried a code.
  int closeCode = -1;
  std::string closeReason;
  std::vector<std::string> pongs;
  // Set only while a script coroutine is waiting; cancelling it makes that wait return before its
  // deadline.
  std::shared_ptr<asio::steady_timer> wake;
  void notify() {
    if (wake) wake->cancel();
  }
};

// Reads continuously from the moment the WebSocket is up, so pings, pongs and close frames are
// handled even while the script is not reading.
template <class Next>
asio::awaitable<void> pump(std::shared_ptr<websocket::stream<Next>> ws, std::shared_ptr<Inbox> in) {
  for (;;) {
    if (in->stopReading) co_return;
    beast::flat_buffer buf;
    // A fresh buffer each turn, so each queued message holds only its own bytes.
    auto [ec, n] = co_await ws->async_read(buf, tuple);
    if (ec) {
      const auto& r = ws->reason();
      // A failed read with no close code (a dropped or reset connection) leaves closeCode at -1
      // and only marks the end.
      if (r.code != websocket::close_code::none) {
        in->closeCode = r.code;
        in->closeReason.assign(r.reason.data(), r.reason.size());
      }
      // Marks the end without clearing the queue, so ReadFor still hands out earlier messages
      // before returning nullopt.
      in->ended = true;
      in->notify();
      co_return;
    }
    in->messages.push_back({beast::buffers_to_string(buf.data()), ws->got_binary()});
    // The hello carries the agent's access token: every log is checked for it.
    if (n < 65536) RememberSecretsIn(in->messages.back().text);
    in->notify();
  }
}

// Templated on the layer beneath the WebSocket, so the same code serves plain and TLS connections.
template <class Next>
class PeerImpl final : public FakeBroker::Peer {
 public:
  PeerImpl(std::shared_ptr<websocket::stream<Next>> ws,
           std::vector<std::pair<std::string, std::string>> headers)
      : ws_(std::move(ws)), headers_(std::move(headers)), in_(std::make_shared<Inbox>()) {
    // The callback is stored in the stream and holds only a weak pointer, so the stream does not
    // own the Inbox; pongs that arrive after the Inbox is gone are ignored.
    std::weak_ptr<Inbox> weak = in_;
    // Control callbacks run inside async_read, so pongs are recorded only while the pump is
    // reading.
    ws_->control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      auto in = weak.lock();
      if (in && kind == websocket::frame_type::pong) in->pongs.emplace_back(payload.data(), payload.size());
    });
    // Zero lifts the limit on the size of an incoming message.
    ws_->read_message_max(0);
    // The detached reader holds its own shared_ptrs to the stream and the Inbox, so it runs on
    // after this object is destroyed until a read fails, which Drop in the destructor causes.
    auto reader = pump(ws_, in_);
    asio::co_spawn(ws_->get_executor(), std::move(reader), asio::detached);
  }
  // The connection ends with the script.
  ~PeerImpl() override { Drop(); }

  asio::awaitable<std::optional<FakeBroker::Message>> Read() override {
    return ReadFor(std::chrono::hours(1));
  }

  // Loops because each wake means only "something may have changed": for example, with limit 200
  // ms and no messages, a notify caused by a pong-free read end rechecks, while a plain timeout
  // reaches the deadline and returns nullopt.
  asio::awaitable<std::optional<FakeBroker::Message>> ReadFor(std::chrono::nanoseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (in_->messages.empty() && !in_->ended && std::chrono::steady_clock::now() < deadline) {
      co_await waitForNews(deadline);
    }
    if (in_->messages.empty()) co_return std::nullopt;
    auto m = std::move(in_->messages.front());
    in_->messages.pop_front();
    co_return m;
  }

  asio::awaitable<bool> Send(std::string_view text, bool binary) override {
    // The binary flag is per stream, so it is set before every write to apply to this message.
    ws_->binary(binary);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text.data(), text.size()), tuple);
    co_return !ec;
  }

  asio::awaitable<void> Close(std::uint16_t code, std::string_view reason) override {
    websocket::close_reason cr(static_cast<websocket::close_code>(code), std::string(reason));
    // The close result is ignored; the wait below is bounded anyway.
    co_await ws_->async_close(cr, tuple);
    // The reader sees the agent's answer. Whatever the agent sent before it is left for the script: a
    // chunk or an end still on its way is part of the session, not something to drop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!in_->ended && std::chrono::steady_clock::now() < deadline) co_await waitForNews(deadline);
  }

  // Bypasses WebSocket framing but not TLS: with TLS the bytes still pass through the encrypting
  // layer.
  asio::awaitable<bool> SendRaw(std::string_view bytes) override {
    auto [ec, n] =
        co_await asio::async_write(ws_->next_layer(), asio::buffer(bytes.data(), bytes.size()), tuple);
    co_return !ec;
  }

  asio::awaitable<bool> Ping(std::string_view payload) override {
    websocket::ping_data data(payload.data(), payload.size());
    auto [ec] = co_await ws_->async_ping(data, tuple);
    co_return !ec;
  }
  std::vector<std::string> pongs() const override { return in_->pongs; }

  // Runs on the calling coroutine's executor; the wait's error is ignored, so a cancelled timer
  // just ends the pause early.
  asio::awaitable<void> Pause(std::chrono::nanoseconds d) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(d));
    co_await t.async_wait(tuple);
  }

  int closeCode() const override { return in_->closeCode; }
  std::string closeReason() const override { return in_->closeReason; }
  const std::vector<std::pair<std::string, std::string>>& upgradeHeaders() const override { return headers_; }
  // Closing the socket fails the pump's pending read, which then marks the Inbox ended.
  void Drop() override {
    boost::system::error_code ignored;
    lowest(*ws_).close(ignored);
  }
  // Linger on with a zero timeout makes close send a TCP reset instead of an orderly FIN.
  void Reset() override {
    boost::system::error_code ignored;
    lowest(*ws_).set_option(asio::socket_base::linger(true, 0), ignored);
    lowest(*ws_).close(ignored);
  }
  void StopReading() override { in_->stopReading = true; }
  std::uint32_t DataSegmentsIn() const override {
    return fakes::DataSegmentsIn(lowest(*ws_).native_handle());
  }

 private:
  // Until the reader has something new (a message or the end) or the deadline.
  asio::awaitable<void> waitForNews(std::chrono::steady_clock::time_point deadline) {
    // A new timer each wait; storing it in the Inbox lets notify cancel it, and since the slot
    // holds one timer only the latest waiter can be woken early.
    auto wake = std::make_shared<asio::steady_timer>(ws_->get_executor());
    wake->expires_at(deadline);
    in_->wake = wake;
    co_await wake->async_wait(tuple);
    // Cleared so a later notify does not cancel a timer nobody is waiting on.
    in_->wake.reset();
  }

  std::shared_ptr<websocket::stream<Next>> ws_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::shared_ptr<Inbox> in_;
};

// Reads the upgrade request itself instead of letting async_accept do it, so the headers can be
// recorded and the upgrade refused with hand-written HTTP.
template <class Next>
asio::awaitable<void> serveUpgraded(std::shared_ptr<FakeBroker::State> st,
                                    std::shared_ptr<websocket::stream<Next>> ws) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  // A read failure (the agent closed or sent no valid request) ends the connection without an
  // answer.
  auto [rec, rn] = co_await http::async_read(ws->next_layer(), buf, req, tuple);
  if (rec) co_return;
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& f : req) {
    std::string name(f.name_string());
    // Header names are lower-cased byte by byte; values stay as received.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers.emplace_back(std::move(name), std::string(f.value()));
  }
  // Writes below the WebSocket layer, so refusals go out as plain HTTP responses.
  auto rawReply = [&](std::string text) -> asio::awaitable<void> {
    co_await asio::async_write(ws->next_layer(), asio::buffer(text), tuple);
  };
  switch (st->opts.upgrade) {
    case FakeBroker::Upgrade::stall: {
      char b;
      // Returns only when the agent sends another byte or closes the connection; the result is not
      // checked.
      co_await ws->next_layer().async_read_some(asio::buffer(&b, 1), tuple);  // until the agent gives up
      co_return;
    }
    case FakeBroker::Upgrade::redirect: {
      // The configured target is written verbatim into the Location header.
      std::string r =
          "HTTP/1.1 302 Found\r\nLocation: " + st->opts.redirectTo + "\r\nContent-Length: 0\r\n\r\n";
      co_await rawReply(std::move(r));
      co_return;
    }
    case FakeBroker::Upgrade::status403: {
      std::string r = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      co_await rawReply(std::move(r));
      co_return;
    }
    case FakeBroker::Upgrade::subprotocol:
      // The decorator adds the header to the 101 response that async_accept writes.
      ws->set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, "chat"); }));
      break;
    case FakeBroker::Upgrade::extension:
      ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::sec_websocket_extensions, "permessage-deflate");
      }));
      break;
    case FakeBroker::Upgrade::accept:
      break;
  }
  // Accepts using the already-read request, so no second read of the upgrade happens.
  auto [aec] = co_await ws->async_accept(req, tuple);
  if (aec) co_return;
  // Lives on this coroutine frame: when the script returns, the destructor drops the connection.
  PeerImpl<Next> peer(ws, std::move(headers));
  co_await st->handler(peer);
}

// Each socket is registered before any handshake, so the destructor can close a connection even
// while its TLS handshake or upgrade is pending.
asio::awaitable<void> serveConn(std::shared_ptr<FakeBroker::State> st, tcp::socket sock) {
  if (st->opts.tls) {
    auto ws = std::make_shared<websocket::stream<ssl::stream<beast::tcp_stream>>>(std::move(sock), *st->tls);
    // Aliasing constructor: shares ownership with the stream but points at its socket, so the weak
    // entry expires exactly when the stream is freed.
    st->sockets.push_back(std::shared_ptr<tcp::socket>(ws, &lowest(*ws)));
    auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, tuple);
    if (hec) co_return;
    co_await serveUpgraded(st, ws);
  } else {
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(sock));
    st->sockets.push_back(std::shared_ptr<tcp::socket>(ws, &lowest(*ws)));
    co_await serveUpgraded(st, ws);
  }
}

// Connections are counted before any handshake, so refused, redirected or stalled upgrades count
// too.
asio::awaitable<void> acceptLoop(std::shared_ptr<FakeBroker::State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(tuple);
    // A connection accepted after the stop flag is set is dropped, since the socket is destroyed
    // on return.
    if (ec || st->stopped) co_return;
    ++st->connections;
    st->arrivals.push_back(std::chrono::steady_clock::now());
    auto conn = serveConn(st, std::move(sock));
    asio::co_spawn(st->ex, std::move(conn), asio::detached);
  }
}

}  // namespace

FakeBroker::FakeBroker(asio::any_io_executor ex, Handler handler)
    : FakeBroker(ex, std::move(handler), Options{}) {}

// The TLS context is loaded before the accept loop starts; a missing or bad certificate or key
// file throws from this constructor.
FakeBroker::FakeBroker(asio::any_io_executor ex, Handler handler, Options opts)
    : state_(std::make_shared<State>(ex, std::move(handler), std::move(opts))) {
  if (state_->opts.tls) {
    state_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(state_->opts.certFile);
    state_->tls->use_private_key_file(state_->opts.keyFile, ssl::context::pem);
    // Caps the server at TLS 1.2 so the agent's handling of that version can be exercised.
    if (state_->opts.tls12Only) SSL_CTX_set_max_proto_version(state_->tls->native_handle(), TLS1_2_VERSION);
  }
  auto loop = acceptLoop(state_);
  asio::co_spawn(ex, std::move(loop), asio::detached);
}

// Closing the acceptor ends the accept loop, and closing each live socket fails every pending
// operation; the coroutines finish on later loop turns, keeping State alive through their
// shared_ptrs.
FakeBroker::~FakeBroker() {
  state_->stopped = true;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  for (auto& w : state_->sockets) {
    if (auto s = w.lock()) s->close(ignored);
  }
}

std::uint16_t FakeBroker::port() const {
  return state_->acceptor.local_endpoint().port();
}

// The host only changes the URL text; the server always listens on 127.0.0.1.
std::string FakeBroker::url(const std::string& host) const {
  return std::string(state_->opts.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + "/agent";
}

std::size_t FakeBroker::connections() const {
  return state_->connections;
}

std::vector<std::chrono::steady_clock::time_point> FakeBroker::arrivals() const {
  return state_->arrivals;
}

// A function-local static, so the certificates are generated once per process and concurrent first
// calls wait for that one initialisation.
const TestCerts& testCerts() {
  static const TestCerts certs = [] {
    TestCerts c;
    char tmpl[] = "/tmp/halvex-certs-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl with a unique name and creates the directory.
    c.dir = ::mkdtemp(tmpl);
    const std::string d = c.dir;
    std::ofstream(d + "/san.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    std::ofstream(d + "/other.cnf") << "subjectAltName=DNS:other.example\n";
    // Makes a self-signed CA, then for each of server and other a key and CSR signed by that CA;
    // any failing step exits 1 and stderr is discarded.
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
        "ca.pem"
        " -days 2 -subj /CN=halvex-test-ca 2>/dev/null"
        " && for n in server other; do"
        "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $n.key -out $n.csr"
        "   -subj /CN=$n 2>/dev/null &&"
        "  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2"
        "   -extfile $( [ $n = server ] && echo san.cnf || echo other.cnf ) 2>/dev/null || exit 1;"
        " done";
    // A non-zero status from the shell throws, naming the directory that was being filled.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make test certificates in " + d);
    c.caFile = d + "/ca.pem";
    c.certFile = d + "/server.pem";
    c.keyFile = d + "/server.key";
    c.otherCertFile = d + "/other.pem";
    c.otherKeyFile = d + "/other.key";
    return c;
  }();
  return certs;
}

}  // namespace halvex::fakes
