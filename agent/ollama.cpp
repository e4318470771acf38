#include "agent/ollama.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "json/json.h"

namespace halvex::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Ollama's headers are small; this only keeps a misbehaving peer from growing the buffer without end.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// The model listing is a few hundred bytes per model; far more than that is not a listing.
constexpr std::size_t kTagsBodyMax = 32 * 1024 * 1024;
constexpr int kKeepAliveSeconds = 15;
constexpr std::size_t kReadSize = 16 * 1024;

// One HTTP exchange bound to a context: when the context ends the socket is closed, so the pending
// operation completes at once. Every operation checks the context first, because a context that ended
// while no operation was pending has nothing left to interrupt.
class Exchange {
 public:
  Exchange(const asio::any_io_executor& ex, net::ContextPtr ctx)
      : sock_(ex), resolver_(ex), ctx_(std::move(ctx)) {
    // A streamed answer arrives as many small chunks; reading them a few at a time costs a system call
    // every few lines.
    raw_.reserve(kReadSize);
    reg_ = ctx_->OnDone([this] {
      resolver_.cancel();
      error_code ignored;
      sock_.close(ignored);
    });
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // What made an operation fail: the context's end when it has ended, else the socket's error.
  std::string Why(error_code ec) const { return ctx_->Done() ? ctx_->ErrText() : ec.message(); }

  asio::awaitable<error_code> Dial(const std::string& host, std::uint16_t port) {
    if (ctx_->Done()) co_return asio::error::operation_aborted;
    error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      auto [e] = co_await sock_.async_connect(tcp::endpoint(addr, port), kTok);
      if (e) co_return e;
    } else {
      auto [e, found] = co_await resolver_.async_resolve(host, std::to_string(port), kTok);
      if (e) co_return e;
      if (ctx_->Done()) co_return asio::error::operation_aborted;
      auto [e2, ep] = co_await asio::async_connect(sock_, found, kTok);
      if (e2) co_return e2;
    }
    // Lines are small and latency-bound; keep-alive notices a peer that vanished without a word.
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.set_option(asio::socket_base::keep_alive(true), ec);
    const int secs = kKeepAliveSeconds;
    ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    co_return error_code{};
  }

  template <class Msg>
  asio::awaitable<error_code> Write(Msg& msg) {
    if (ctx_->Done()) co_return asio::error::operation_aborted;
    auto [ec, n] = co_await http::async_write(sock_, msg, kTok);
    co_return ec;
  }

  template <class Parser>
  asio::awaitable<error_code> ReadHeader(Parser& p) {
    if (ctx_->Done()) co_return asio::error::operation_aborted;
    auto [ec, n] = co_await http::async_read_header(sock_, raw_, p, kTok);
    co_return ec;
  }

  // Reads until the parser made progress; a full body buffer is not an error.
  template <class Parser>
  asio::awaitable<error_code> ReadSome(Parser& p) {
    if (ctx_->Done()) co_return asio::error::operation_aborted;
    // Bytes already read are parsed in place: the asynchronous read would post its completion even when
    // it needs no socket, a trip through the event loop for every line of a stream.
    if (raw_.size() > 0) {
      error_code ec;
      raw_.consume(p.put(raw_.data(), ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec != http::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await http::async_read_some(sock_, raw_, p, kTok);
    if (ec == http::error::need_buffer) ec = {};
    co_return ec;
  }

  // Parses what is already read, as far as it goes without the socket: a streamed answer comes one line
  // per chunk, and a parser that stops at each chunk would hide that more lines are already here.
  template <class Parser>
  error_code ParseBuffered(Parser& p) {
    while (raw_.size() > 0 && !p.is_done() && p.get().body().size > 0) {
      error_code ec;
      const std::size_t used = p.put(raw_.data(), ec);
      raw_.consume(used);
      if (ec == http::error::need_buffer || ec == http::error::need_more) return {};
      if (ec) return ec;
      if (used == 0) return {};
    }
    return {};
  }

 private:
  tcp::socket sock_;
  tcp::resolver resolver_;
  beast::flat_buffer raw_;
  net::ContextPtr ctx_;
  net::Context::Registration reg_;  // declared last: released before the socket goes
};

std::string hostHeader(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Finds where the first JSON value of a text arriving in pieces ends, without validating it, so the
// listing stops reading as soon as its value is complete.
class ValueEnd {
 public:
  // Feeds the next bytes; true once the value is complete.
  bool Feed(std::string_view s) {
    for (const char c : s) {
      if (done_) break;
      switch (state_) {
        case State::before:
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
          state_ = State::nested;
          if (c == '{' || c == '[') {
            depth_ = 1;
          } else if (c == '"') {
            inString_ = true;
          } else {
            state_ = State::scalar;
          }
          break;
        case State::nested:
          if (inString_) {
            if (escaped_) {
              escaped_ = false;
            } else if (c == '\\') {
              escaped_ = true;
            } else if (c == '"') {
              inString_ = false;
              done_ = depth_ == 0;
            }
          } else if (c == '"') {
            inString_ = true;
          } else if (c == '{' || c == '[') {
            ++depth_;
          } else if (c == '}' || c == ']') {
            done_ = --depth_ <= 0;
          }
          break;
        case State::scalar:
          // A number or literal ends at the first byte that cannot continue it.
          done_ = !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
                    c == '-' || c == '.');
          break;
      }
    }
    return done_;
  }

 private:
  enum class State { before, nested, scalar };
  State state_ = State::before;
  long depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool done_ = false;
};

Result<std::vector<std::string>> decodeTags(std::string_view body) {
  std::string err;
  const auto v = json::ParsePrefix(body, &err);
  if (!v) return Error("ollama tags: " + err);
  std::vector<std::string> names;
  if (v->type == json::Type::null) return names;
  if (v->type != json::Type::object) return Error("ollama tags: the answer is not a JSON object");
  const json::Value* models = json::Fields(*v).Get("models");
  if (!models) return names;
  if (models->type != json::Type::array) return Error("ollama tags: models is not an array");
  names.reserve(models->items.size());
  for (const json::Value& item : models->items) {
    if (item.type != json::Type::object && item.type != json::Type::null) {
      return Error("ollama tags: a model is not a JSON object");
    }
    std::string name;
    json::Fields f(item);
    if (!f.Str("name", name).ok()) return Error("ollama tags: " + f.error());
    names.push_back(std::move(name));
  }
  return names;
}

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::shared_ptr<const ModelSet> toSet(const std::vector<std::string>& names) {
  return std::make_shared<const ModelSet>(names.begin(), names.end());
}

std::string modelName(std::string_view payload) {
  const auto v = json::Parse(payload);
  if (!v || v->type != json::Type::object) return {};
  std::string name;
  json::Fields(*v, json::Fields::Mode::lenient).Str("model", name);
  return name;
}

ollamaClient::ollamaClient(boost::asio::any_io_executor ex, std::string host, std::uint16_t port)
    : ex_(std::move(ex)), host_(std::move(host)), port_(port), models_(std::make_shared<const ModelSet>()) {}

ollamaClient::~ollamaClient() = default;

void ollamaClient::setModels(std::shared_ptr<const ModelSet> models) {
  if (!models) models = std::make_shared<const ModelSet>();
  std::atomic_store(&models_, std::move(models));
}

std::shared_ptr<const ModelSet> ollamaClient::models() const {
  return std::atomic_load(&models_);
}

asio::awaitable<Result<std::vector<std::string>>> ollamaClient::listModels(net::ContextPtr parent) {
  auto ctx = parent->WithTimeout(listLimit);
  Exchange x(ex_, ctx);
  auto fail = [&](error_code ec) { return Error("ollama tags: " + x.Why(ec)); };

  if (auto ec = co_await x.Dial(host_, port_)) co_return fail(ec);
  http::request<http::empty_body> req{http::verb::get, "/api/tags", 11};
  req.set(http::field::host, hostHeader(host_, port_));
  if (auto ec = co_await x.Write(req)) co_return fail(ec);

  http::response_parser<http::buffer_body> p;
  p.header_limit(kHeaderLimit);
  p.body_limit(boost::none);
  if (auto ec = co_await x.ReadHeader(p)) co_return fail(ec);

  // The status is not looked at: whatever answered, its body is decoded.
  std::string body;
  ValueEnd valueEnd;
  std::size_t fed = 0;
  while (!valueEnd.Feed(std::string_view(body).substr(fed)) && !p.is_done()) {
    fed = body.size();
    if (body.size() >= kTagsBodyMax) co_return Error("ollama tags: the answer is too large");
    if (body.size() == body.capacity()) body.reserve(std::max<std::size_t>(4096, body.capacity() * 2));
    const std::size_t used = body.size();
    body.resize(body.capacity());
    auto& b = p.get().body();
    b.data = body.data() + used;
    b.size = body.size() - used;
    b.more = true;
    const auto ec = co_await x.ReadSome(p);
    body.resize(body.size() - p.get().body().size);
    if (ec) co_return fail(ec);
  }
  co_return decodeTags(body);
}

asio::awaitable<ollamaClient::RunResult> ollamaClient::run(net::ContextPtr ctx, ChunkFn onChunk,
                                                           const proto::Req& req) {
  auto fail = [](std::string_view code, std::string text) {
    RunResult r;
    r.code = code;
    r.err = Error(std::move(text));
    return r;
  };

  const auto path = proto::OpPath(req.Op);
  if (!path) co_return fail(proto::kOpDenied, "op " + Quote(req.Op) + " not allowed");
  const std::string name = modelName(req.Payload);
  const auto set = models();
  if (name.empty() || !set->contains(name)) {
    co_return fail(proto::kModelUnavailable, "model " + Quote(name) + " unavailable");
  }

  Exchange x(ex_, ctx);
  // Before the answer only the deadline makes a timeout: a cancellation then came from the broker or the
  // end of the session, and Ollama is not to blame for the wait.
  auto sendFail = [&](error_code ec) {
    return fail(ctx->Reason() == net::EndReason::deadline ? proto::kTimeout : proto::kOllamaError,
                "ollama request: " + x.Why(ec));
  };
  // Once the answer streams, any end of the context counts as a timeout.
  auto readFail = [&](std::string why) {
    return fail(ctx->Done() ? proto::kTimeout : proto::kOllamaError, "ollama response: " + why);
  };

  if (auto ec = co_await x.Dial(host_, port_)) co_return sendFail(ec);
  http::request<http::span_body<const char>> hreq{http::verb::post, *path, 11};
  hreq.set(http::field::host, hostHeader(host_, port_));
  hreq.set(http::field::content_type, "application/json");
  hreq.body() = {req.Payload.data(), req.Payload.size()};
  hreq.prepare_payload();
  if (auto ec = co_await x.Write(hreq)) co_return sendFail(ec);

  http::response_parser<http::buffer_body> p;
  p.header_limit(kHeaderLimit);
  p.body_limit(boost::none);  // a stream is as long as the model talks
  if (auto ec = co_await x.ReadHeader(p)) co_return sendFail(ec);
  if (const unsigned status = p.get().result_int(); status != 200) {
    co_return fail(proto::kOllamaError, "ollama status " + std::to_string(status));
  }
  // The parser stays non-eager: an eager one that has taken a piece of body waits for the rest of the next
  // chunk before it returns, which would hold a complete line back until more arrives.
  LineBuffer lines;
  RunResult res;
  auto takeLine = [&lines]() -> std::optional<std::string_view> {
    while (auto l = lines.Next()) {
      if (!isBlankLine(*l)) return l;
    }
    return std::nullopt;
  };
  // One line is looked ahead, so the callback knows whether another follows at once. The views stay
  // valid meanwhile: nothing is read into the buffer until both are done with. Once the whole answer is
  // read, what follows a line at once is the next line or the end of the answer: the call returns without
  // another read.
  std::optional<std::string_view> next = takeLine();
  for (;;) {
    if (next) {
      const std::string_view line = *next;
      next = takeLine();
      // Each line goes to the callback first, whatever it holds; only then is it read for usage.
      if (onChunk) co_await onChunk(std::string(line), next.has_value() || p.is_done());
      usageFromLine(line, res.usage);
      continue;
    }
    if (p.is_done()) {
      if (auto rest = lines.Rest(); rest && !isBlankLine(*rest)) {
        if (onChunk) co_await onChunk(std::string(*rest), true);
        usageFromLine(*rest, res.usage);
      }
      co_return res;
    }
    const auto room = lines.Space();
    if (room.empty()) {
      co_return readFail("line too long (over 4 MiB with its line end)");
    }
    auto& b = p.get().body();
    b.data = room.data();
    b.size = room.size();
    b.more = true;
    auto ec = co_await x.ReadSome(p);
    if (!ec) ec = x.ParseBuffered(p);
    if (ec) co_return readFail(x.Why(ec));
    lines.Commit(room.size() - p.get().body().size);
    next = takeLine();
  }
}

std::optional<std::string_view> LineBuffer::Next() {
  const char* base = buf_.get();
  const void* lf = scanned_ < end_ ? std::memchr(base + scanned_, '\n', end_ - scanned_) : nullptr;
  if (!lf) {
    scanned_ = end_;
    return std::nullopt;
  }
  const auto pos = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
  const std::string_view line(base + start_, pos - start_);
  start_ = scanned_ = pos + 1;
  return dropCR(line);
}

std::optional<std::string_view> LineBuffer::Rest() {
  if (start_ >= end_) return std::nullopt;
  const std::string_view line(buf_.get() + start_, end_ - start_);
  start_ = scanned_ = end_;
  return dropCR(line);
}

std::span<char> LineBuffer::Space() {
  if (!buf_) {
    buf_ = std::make_unique_for_overwrite<char[]>(kInitial);
    cap_ = kInitial;
  }
  // Moving is cheap next to reading: what remains is at most one partial line.
  if (start_ > 0 && (end_ == cap_ || start_ > cap_ / 2)) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    if (cap_ >= kMax) return {};
    const std::size_t grown = std::min(cap_ * 2, kMax);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = grown;
  }
  return {buf_.get() + end_, cap_ - end_};
}

bool isBlankLine(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == ' ' || (b >= '\t' && b <= '\r')) {
      ++i;
      continue;
    }
    if (b < 0x80) return false;
    const std::string_view r = s.substr(i);
    // NEL and NO-BREAK SPACE; then OGHAM SPACE MARK, the spaces U+2000..U+200A, LINE and PARAGRAPH
    // SEPARATOR, NARROW NO-BREAK SPACE, MEDIUM MATHEMATICAL SPACE and IDEOGRAPHIC SPACE.
    if (r.starts_with("\xC2\x85") || r.starts_with("\xC2\xA0")) {
      i += 2;
      continue;
    }
    if (r.starts_with("\xE1\x9A\x80") || r.starts_with("\xE2\x81\x9F") || r.starts_with("\xE3\x80\x80")) {
      i += 3;
      continue;
    }
    if (r.size() >= 3 && r.starts_with("\xE2\x80")) {
      const auto c = static_cast<unsigned char>(r[2]);
      if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) {
        i += 3;
        continue;
      }
    }
    return false;
  }
  return true;
}

bool usageFromLine(std::string_view line, proto::Usage& out) {
  // `done` can only be true through the literal, and most lines of a stream are not the final one: they
  // are passed over without being parsed.
  if (line.find("true") == std::string_view::npos) return false;
  const auto v = json::Parse(line);
  if (!v || v->type != json::Type::object) return false;
  bool done = false;
  proto::Usage u;
  json::Fields f(*v);
  f.Bool("done", done)
      .Int("prompt_eval_count", u.PromptTokens)
      .Int("eval_count", u.EvalTokens)
      .Int("total_duration", u.TotalDurationNs)
      .Int("eval_duration", u.EvalDurationNs);
  if (!f.ok() || !done) return false;
  out = u;
  return true;
}

}  // namespace halvex::agent
