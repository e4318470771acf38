#include "fakes/fake_ollama.h"

#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>

#include "json/json.h"
#include "net/context.h"

namespace halvex::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct FakeOllama::State {
  State(asio::any_io_executor e, std::uint16_t port)
      : ex(e),
        acceptor(e, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
        stop(net::Context::Background(e)) {}

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  net::ContextPtr stop;  // ends every connection
  Handler handler;
  std::vector<Request> requests;
  bool keepRequests = true;
  std::size_t requestCount = 0;
  std::size_t accepted = 0;
  // Incremented on accept and decremented once in Conn::Close.
  std::size_t open = 0;
};

namespace {

// One accepted connection. Its context ends when the client goes away or the fake stops; that cancels
// whatever the script is waiting on.
struct Conn {
  Conn(std::shared_ptr<FakeOllama::State> s, tcp::socket so)
      : st(std::move(s)), sock(std::move(so)), ctx(st->stop->Child()) {
    // When the context ends, pending socket operations are cancelled, which wakes the watcher and
    // any write in progress.
    reg = ctx->OnDone([this] {
      error_code ignored;
      sock.cancel(ignored);
    });
  }
  ~Conn() { Close(); }

  // Guarded so open is decremented once, although Reset, serve and the destructor may each call
  // it.
  void Close() {
    if (closed) return;
    closed = true;
    error_code ignored;
    sock.close(ignored);
    --st->open;
  }

  asio::awaitable<bool> Write(std::string_view bytes) {
    // Once closed or done, nothing is written and the script sees false.
    if (closed || ctx->Done()) co_return false;
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()), kTok);
    co_return !ec;
  }

  std::shared_ptr<FakeOllama::State> st;
  tcp::socket sock;
  net::ContextPtr ctx;
  net::Context::Registration reg;
  bool closed = false;
};

class ReplyImpl final : public FakeOllama::Reply {
 public:
  explicit ReplyImpl(std::shared_ptr<Conn> c) : c_(std::move(c)) {}

  asio::awaitable<bool> Start(int status, FakeOllama::Framing framing, std::size_t contentLength,
                              std::string contentType,
                              std::vector<std::pair<std::string, std::string>> extra) override {
    framing_ = framing;
    // For example status 200 with chunked framing and defaults gives "HTTP/1.1 200 OK",
    // Content-Type application/x-ndjson, Transfer-Encoding chunked, then the blank line.
    std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " +
        std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))) +
        "\r\nContent-Type: " + contentType + "\r\n";
    // Extra headers follow Content-Type and precede the framing header, in the order given.
    for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
    switch (framing) {
      case FakeOllama::Framing::chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case FakeOllama::Framing::length:
        head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
        break;
      // No length: the client learns the body ended when the fake shuts down its sending side.
      case FakeOllama::Framing::close:
        head += "Connection: close\r\n";
        break;
    }
    head += "\r\n";
    co_return co_await c_->Write(head);
  }

  asio::awaitable<bool> Send(std::string_view bytes) override {
    // Without chunking the bytes go out unchanged and are not checked against the announced
    // Content-Length, so a script can send fewer or more.
    if (framing_ != FakeOllama::Framing::chunked) co_return co_await c_->Write(bytes);
    // A zero-size chunk would end the body, so nothing is written; the result still reports
    // whether the connection is alive.
    if (bytes.empty()) co_return !c_->closed && !c_->ctx->Done();
    char size[32];
    // Hex size line: for example 26 bytes give "1a\r\n", then the bytes, then CRLF.
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    std::string chunk = size;
    chunk.append(bytes);
    chunk += "\r\n";
    co_return co_await c_->Write(chunk);
  }

  asio::awaitable<bool> Raw(std::string_view bytes) override { co_return co_await c_->Write(bytes); }

  asio::awaitable<bool> Finish() override {
    if (framing_ == FakeOllama::Framing::chunked && !co_await c_->Write("0\r\n\r\n")) co_return false;
    error_code ignored;
    // Only the sending half is shut down; reading continues, so the watcher still waits for the
    // client to close.
    c_->sock.shutdown(tcp::socket::shutdown_send, ignored);
    co_return true;
  }

  asio::awaitable<bool> Pause(std::chrono::nanoseconds d) override {
    co_return co_await net::Sleep(c_->ctx, d);
  }

  asio::awaitable<void> Hold() override { co_await net::WaitDone(c_->ctx); }

  // Linger with zero timeout makes Close send a TCP reset; an already-closed connection is left
  // alone.
  void Reset() override {
    if (c_->closed) return;
    error_code ignored;
    c_->sock.set_option(asio::socket_base::linger(true, 0), ignored);
    c_->Close();
  }

 private:
  std::shared_ptr<Conn> c_;
  // Stays chunked until Start sets it, so Send before Start frames as chunks.
  FakeOllama::Framing framing_ = FakeOllama::Framing::chunked;
};

// Reads and drops whatever else the client sends; its close (or reset) ends the connection's context.
asio::awaitable<void> watch(std::shared_ptr<Conn> c) {
  char sink[512];
  for (;;) {
    // Any error ends the loop: end of stream, a reset, or the cancel issued when the context ends.
    auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(sink), kTok);
    if (ec) break;
  }
  // Ending the context makes Pause, Hold and Write return and lets serve's final wait finish.
  c->ctx->Cancel();
}

asio::awaitable<void> serve(std::shared_ptr<FakeOllama::State> st, tcp::socket sock) {
  auto c = std::make_shared<Conn>(st, std::move(sock));
  beast::flat_buffer buf;
  http::request_parser<http::string_body> p;
  // Removes Beast's default body size limit, so requests of any size are read.
  p.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read(c->sock, buf, p, kTok);
  // On a failed read the Conn is destroyed on return, and its destructor closes the socket and
  // decrements open.
  if (ec) co_return;

  FakeOllama::Request req;
  const auto& msg = p.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = msg.body();
  ++st->requestCount;
  // Counted even when not kept, so requestCount keeps working in long runs.
  if (st->keepRequests) st->requests.push_back(req);

  // Started only after the request has been parsed, so the watcher and the parser never read the
  // socket at once.
  asio::co_spawn(st->ex, watch(c), asio::detached);
  // A copy, so a script replaced meanwhile does not pull the running one out from under it.
  FakeOllama::Handler handler = st->handler;
  {
    // Scoped so the reply is destroyed before the closing sequence below; it shares ownership of
    // the Conn.
    ReplyImpl reply(c);
    co_await handler(req, reply);
  }
  // Reset by the script: the socket is already closed and counted down.
  if (c->closed) co_return;
  // Closing the sending side ends a close-framed body; then wait for the client to let go.
  error_code ignored;
  c->sock.shutdown(tcp::socket::shutdown_send, ignored);
  // Returns when the watcher sees the client close, or the fake stops.
  co_await net::WaitDone(c->ctx);
  c->Close();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<FakeOllama::State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(kTok);
    if (ec) {
      // Stops only when the acceptor was closed or the fake is stopping; other accept errors are
      // retried.
      if (!st->acceptor.is_open() || st->stop->Done()) co_return;
      continue;
    }
    ++st->accepted;
    ++st->open;
    error_code ignored;
    // Disables Nagle's algorithm so each small write goes out at once and chunk timing reaches the
    // client as scripted.
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(st->ex, serve(st, std::move(sock)), asio::detached);
  }
}

// Produces a quoted, escaped JSON string literal, ready to splice into the hand-built objects
// below.
std::string quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

}  // namespace

std::string FakeOllama::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Compares lengths first, then case-insensitively; the first match wins, and an absent header
    // returns the same empty string as an empty value.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

FakeOllama::FakeOllama(asio::any_io_executor ex, std::uint16_t port)
    : state_(std::make_shared<State>(ex, port)) {
  // Until setHandler is called, every request gets a 404 plain-text answer.
  state_->handler = Answer(404, "404 page not found", "text/plain");
  asio::co_spawn(ex, acceptLoop(state_), asio::detached);
}

// Closing the acceptor ends the accept loop, and cancelling the stop context ends every
// connection's context; connections finish on later loop turns.
FakeOllama::~FakeOllama() {
  error_code ignored;
  state_->acceptor.close(ignored);
  state_->stop->Cancel();
}

std::uint16_t FakeOllama::port() const {
  return state_->acceptor.local_endpoint().port();
}
// Affects only requests whose serve copies the handler after this call; running scripts keep their
// own copy.
void FakeOllama::setHandler(Handler h) {
  state_->handler = std::move(h);
}
std::vector<FakeOllama::Request> FakeOllama::requests() const {
  return state_->requests;
}
void FakeOllama::setKeepRequests(bool keep) {
  state_->keepRequests = keep;
}
std::size_t FakeOllama::requestCount() const {
  return state_->requestCount;
}
std::size_t FakeOllama::connectionsAccepted() const {
  return state_->accepted;
}
std::size_t FakeOllama::openConnections() const {
  return state_->open;
}

// For example lines {"a","b"} give chunks "2\r\na\n\r\n" and "2\r\nb\n\r\n", then the terminating
// "0\r\n\r\n"; any false result stops the script early.
FakeOllama::Handler FakeOllama::Stream(std::vector<std::string> lines, std::chrono::nanoseconds gap) {
  return [lines = std::move(lines), gap](const Request&, Reply& r) -> asio::awaitable<void> {
    if (!co_await r.Start(200)) co_return;
    for (const auto& line : lines) {
      if (gap > gap.zero() && !co_await r.Pause(gap)) co_return;
      if (!co_await r.Send(line + "\n")) co_return;
    }
    co_await r.Finish();
  };
}

// Length framing with body.size(), so the client knows where the body ends without the connection
// closing.
FakeOllama::Handler FakeOllama::Answer(int status, std::string body, std::string contentType) {
  return [status, body = std::move(body), contentType = std::move(contentType)](
             const Request&, Reply& r) -> asio::awaitable<void> {
    if (!co_await r.Start(status, Framing::length, body.size(), contentType)) co_return;
    if (!co_await r.Send(body)) co_return;
    co_await r.Finish();
  };
}

// For names {"x","y"} the body is {"models":[{...x...},{...y...}]}, each entry with the same fixed
// metadata; no names give {"models":[]}.
FakeOllama::Handler FakeOllama::Tags(const std::vector<std::string>& names) {
  std::string body = R"({"models":[)";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) body += ',';
    body += R"({"name":)" + quoted(names[i]) + R"(,"model":)" + quoted(names[i]) +
            R"(,"modified_at":"2024-05-01T10:00:00.000000000Z","size":4661224676,)"
            R"("digest":"365c0bd3c000a25d28ddbf732fe1c6add414de7275464c4e4d1c3b5fcb5d8ad1",)"
            R"("details":{"parent_model":"","format":"gguf","family":"llama","families":["llama"],)"
            R"("parameter_size":"8.0B","quantization_level":"Q4_0"}})";
  }
  body += "]}";
  return Answer(200, std::move(body), "application/json; charset=utf-8");
}

// One NDJSON object with done false; model and content are JSON-escaped.
std::string FakeOllama::ChatLine(std::string_view model, std::string_view content) {
  return R"({"model":)" + quoted(model) + R"(,"created_at":"2024-05-01T10:00:00.123456789Z",)" +
         R"("message":{"role":"assistant","content":)" + quoted(content) + R"(},"done":false})";
}

std::string FakeOllama::GenerateLine(std::string_view model, std::string_view response) {
  return R"({"model":)" + quoted(model) + R"(,"created_at":"2024-05-01T10:00:00.123456789Z","response":)" +
         quoted(response) + R"(,"done":false})";
}

// chat selects an empty assistant message, otherwise an empty response field; the load and
// prompt-eval durations are fixed values.
std::string FakeOllama::DoneLine(std::string_view model, std::int64_t promptEvalCount, std::int64_t evalCount,
                                 std::int64_t totalDuration, std::int64_t evalDuration, bool chat) {
  std::string line = R"({"model":)" + quoted(model) + R"(,"created_at":"2024-05-01T10:00:01.987654321Z",)";
  line += chat ? R"("message":{"role":"assistant","content":""},)" : R"("response":"",)";
  line += R"("done_reason":"stop","done":true,"total_duration":)" + std::to_string(totalDuration) +
          R"(,"load_duration":1334875,"prompt_eval_count":)" + std::to_string(promptEvalCount) +
          R"(,"prompt_eval_duration":342546000,"eval_count":)" + std::to_string(evalCount) +
          R"(,"eval_duration":)" + std::to_string(evalDuration) + "}";
  return line;
}

}  // namespace halvex::fakes
