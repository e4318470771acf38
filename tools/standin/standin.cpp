/*
 * Serves a small HTTP/1.1 imitation of a local model API on 127.0.0.1. The constructor binds and
 * spawns an accept loop, and each accepted socket gets its own coroutine that reads requests one
 * at a time with Beast and writes hand-built response bytes. /api/tags lists the one configured
 * model; /api/chat and /api/generate send the words from AnswerTokens as newline-delimited JSON,
 * paced by tokenGap; /api/embeddings returns a vector derived from the prompt. Every coroutine
 * holds Server::State through a shared_ptr, and once the destructor sets stopped, a connection
 * ends at its next write or pause.
 */
#include "tools/standin/standin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "json/json.h"

namespace halvex::standin {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// This completion token returns errors as part of a tuple instead of throwing them, so each await
// checks ec itself.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Returns s as a JSON string literal, quotes and escapes included.
std::string quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// RFC 3339 with nanoseconds, as Ollama writes created_at.
std::string createdAt() {
  // The time is split into whole seconds, formatted by strftime, and the remaining nanoseconds,
  // added as nine zero-padded digits; a remainder of 5 ns gives ".000000005Z".
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  const std::time_t t = secs.count();
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buf + n, sizeof buf - n, ".%09lldZ", static_cast<long long>(nanos));
  return buf;
}

// The current time in UTC, in the date format HTTP headers use.
std::string httpDate() {
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buf;
}

// Writes either Transfer-Encoding: chunked or a Content-Length, never both, and adds Connection:
// close only when the connection will not be kept. Every response also carries kNotice in an
// X-Halvex-Standin header.
std::string head(int status, std::string_view reason, std::string_view contentType, bool chunked,
                 std::size_t length, bool keepAlive) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  h += "Content-Type: " + std::string(contentType) + "\r\n";
  h += "Date: " + httpDate() + "\r\n";
  h += "X-Halvex-Standin: " + std::string(kNotice) + "\r\n";
  if (chunked) {
    h += "Transfer-Encoding: chunked\r\n";
  } else {
    h += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (!keepAlive) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

// The hex size counts the newline added after the line: a 26-byte line is sent as "1b\r\n", the
// line, then "\n\r\n".
std::string chunk(std::string_view line) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", line.size() + 1);
  std::string out = size;
  out += line;
  out += "\n\r\n";
  return out;
}

// Ollama names without a tag mean ":latest".
std::string withTag(std::string name) {
  // "llama3" becomes "llama3:latest", "x:7b" is left as it is, and an empty name stays empty.
  if (!name.empty() && name.find(':') == std::string::npos) name += ":latest";
  return name;
}

// A rough token count of a prompt: about four characters a token, plus the template around it.
std::int64_t promptTokens(std::string_view prompt) {
  // (n + 3) / 4 rounds up, so a 10-character prompt gives 3 + 12 = 15 tokens.
  return static_cast<std::int64_t>(prompt.size() + 3) / 4 + 12;
}

// A fixed unit vector derived from the prompt, so the same text always gets the same embedding.
std::string embedding(std::string_view prompt) {
  // The prompt bytes are hashed into h, and each of the 32 values comes from further mixing of h.
  // Each value is mapped to [-1, 1] in steps of 0.0001, then divided by the vector's Euclidean
  // norm; a zero norm is replaced by 1 to avoid dividing by zero.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : prompt) h = (h ^ c) * 1099511628211ull;
  std::vector<double> v(32);
  double norm = 0;
  for (auto& x : v) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    x = static_cast<double>(h % 20001) / 10000.0 - 1.0;
    norm += x * x;
  }
  norm = std::sqrt(norm > 0 ? norm : 1);
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    char num[32];
    std::snprintf(num, sizeof num, "%.6f", v[i] / norm);
    out += (i ? "," : "") + std::string(num);
  }
  return out + "]";
}

// status stays 200 while the body is acceptable; otherwise problem holds the text sent back in the
// error body.
struct Asked {
  std::string model;
  bool stream = true;
  std::string prompt;  // the last user message of a chat
  std::string problem;
  int status = 200;
};

Asked readBody(std::string_view path, std::string_view body) {
  Asked a;
  auto v = json::Parse(body);
  if (!v || v->type != json::Type::object) {
    a.status = 400;
    a.problem = "invalid JSON body";
    return a;
  }
  json::Fields f(*v, json::Fields::Mode::lenient);
  f.Str("model", a.model).Bool("stream", a.stream);
  // stream is true unless the body has the member, whatever Bool left in a.stream when the member
  // is absent.
  if (!f.Get("stream")) a.stream = true;
  if (path == "/api/chat") {
    if (const json::Value* msgs = f.Get("messages"); msgs && msgs->type == json::Type::array) {
      for (const auto& m : msgs->items) {
        if (m.type != json::Type::object) continue;
        std::string role, content;
        json::Fields(m, json::Fields::Mode::lenient).Str("role", role).Str("content", content);
        // Later user messages replace earlier ones, so the last one wins; other roles and entries
        // that are not objects are skipped.
        if (role == "user") a.prompt = content;
      }
    }
  } else {
    f.Str("prompt", a.prompt);
  }
  // A missing model gives 400 even when the rest of the body was read.
  if (a.model.empty()) {
    a.status = 400;
    a.problem = "model is required";
  }
  return a;
}

}  // namespace

// Shared through a shared_ptr by the accept loop and every connection; stopped is set only by the
// destructor.
struct Server::State {
  State(asio::any_io_executor e, Options o, Output out)
      : ex(e), opts(std::move(o)), output(std::move(out)), acceptor(e) {}
  asio::any_io_executor ex;
  Options opts;
  Output output;
  tcp::acceptor acceptor;
  bool stopped = false;
};

namespace {

// One per connection. buf lives across requests, so bytes read beyond one request stay available
// for the next.
struct Conn {
  std::shared_ptr<Server::State> st;
  tcp::socket sock;
  beast::flat_buffer buf;

  // Returns false on a write error or once the server is stopped, which ends both the stream and
  // the connection.
  asio::awaitable<bool> write(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()), tuple);
    co_return !ec && !st->stopped;
  }

  asio::awaitable<bool> pause(std::chrono::nanoseconds d) {
    asio::steady_timer t(sock.get_executor());
    t.expires_after(std::chrono::duration_cast<Clock::duration>(d));
    auto [ec] = co_await t.async_wait(tuple);
    co_return !ec && !st->stopped;
  }

  asio::awaitable<bool> answer(int status, std::string_view reason, std::string_view contentType,
                               std::string_view body, bool keepAlive) {
    std::string bytes = head(status, reason, contentType, false, body.size(), keepAlive);
    bytes += body;
    co_return co_await write(bytes);
  }

  asio::awaitable<bool> error(int status, std::string_view reason, std::string_view text, bool keepAlive) {
    const std::string body = "{\"error\":" + quoted(text) + "}";
    co_return co_await answer(status, reason, "application/json; charset=utf-8", body, keepAlive);
  }

  // name and model are both the configured model, already tagged by the constructor; modified_at
  // is the current time.
  asio::awaitable<bool> tags(bool keepAlive) {
    const std::string& m = st->opts.model;
    const std::string body =
        R"({"models":[{"name":)" + quoted(m) + R"(,"model":)" + quoted(m) + R"(,"modified_at":)" +
        quoted(createdAt()) +
        R"(,"size":0,"digest":"0000000000000000000000000000000000000000000000000000000000000000",)"
        R"("details":{"parent_model":"","format":"gguf","family":"stand-in","families":["stand-in"],)"
        R"("parameter_size":"0B","quantization_level":"none"}}]})";
    co_return co_await answer(200, "OK", "application/json; charset=utf-8", body, keepAlive);
  }

  // Streams the canned answer as /api/chat or /api/generate would, one token per line at the model's pace.
  asio::awaitable<bool> generate(bool chat, const Asked& a, bool keepAlive) {
    // Timing: three gaps for reading the prompt, then one gap before each token after the first.
    // With a 40 ms gap and 50 tokens this gives about 120 ms of prompt time and 1960 ms of eval
    // time.
    const auto start = Clock::now();
    const auto tokens = AnswerTokens(a.prompt);
    const std::string model = quoted(st->opts.model);
    const auto gap = std::chrono::nanoseconds(st->opts.tokenGap);
    auto line = [&](std::string_view text, bool done) {
      std::string l = R"({"model":)" + model + R"(,"created_at":)" + quoted(createdAt()) + ",";
      l += chat ? R"("message":{"role":"assistant","content":)" + quoted(text) + "},"
                : R"("response":)" + quoted(text) + ",";
      l += done ? R"("done_reason":"stop","done":true})" : R"("done":false})";
      return l;
    };
    // Reading the prompt takes a moment, as it does for a model.
    if (!co_await pause(3 * gap)) co_return false;
    const auto evalStart = Clock::now();
    std::string full;
    // Only a streamed answer sends its head early; a non-streamed one is sent in one piece with a
    // Content-Length at the end.
    if (a.stream) {
      std::string h = head(200, "OK", "application/x-ndjson", true, 0, keepAlive);
      if (!co_await write(h)) co_return false;
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0 && !co_await pause(gap)) co_return false;
      // The non-streamed path still pauses between tokens, so its timings match the streamed path.
      if (!a.stream) {
        full += tokens[i];
        continue;
      }
      const std::string c = chunk(line(tokens[i], false));
      if (!co_await write(c)) co_return false;
    }
    const auto end = Clock::now();
    auto ns = [](Clock::duration d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    };
    // When streaming, full is empty, so the final line carries empty content; otherwise it carries
    // the whole text.
    std::string last = line(full, true);
    last.pop_back();  // reopen the object for the usage members
    // The durations are measured in ns, load_duration is fixed at 1 ms, and eval_count is the
    // number of tokens sent.
    last += R"(,"total_duration":)" + ns(end - start) + R"(,"load_duration":1000000,"prompt_eval_count":)" +
            std::to_string(promptTokens(a.prompt)) + R"(,"prompt_eval_duration":)" + ns(evalStart - start) +
            R"(,"eval_count":)" + std::to_string(tokens.size()) + R"(,"eval_duration":)" +
            ns(end - evalStart) + "}";
    if (!a.stream) co_return co_await answer(200, "OK", "application/json; charset=utf-8", last, keepAlive);
    // The final line is followed by the zero-length chunk that ends a chunked body.
    std::string tail = chunk(last) + "0\r\n\r\n";
    co_return co_await write(tail);
  }

  void log(const std::string& line) { st->output("stand-in: " + line + "\n"); }

  // One request; false when the connection is done.
  asio::awaitable<bool> serveOne() {
    http::request_parser<http::string_body> parser;
    // A body larger than 64 MiB makes the read fail, which ends the connection.
    parser.body_limit(64 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(sock, buf, parser, tuple);
    // Any read error, including the client closing the connection, ends the connection.
    if (ec) co_return false;
    const auto& req = parser.get();
    const bool keepAlive = req.keep_alive();
    // The query string is dropped before the path is matched.
    const std::string path(req.target().substr(0, req.target().find('?')));
    const std::string what = std::string(req.method_string()) + " " + path;
    // HEAD is treated the same as GET.
    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    const bool post = req.method() == http::verb::post;

    if (path == "/" && get) {
      log(what);
      const std::string body = "Ollama is running (" + std::string(kNotice) + ")";
      // "&& keepAlive" ends the loop once a request that does not keep the connection has been
      // answered.
      co_return co_await answer(200, "OK", "text/plain; charset=utf-8", body, keepAlive) && keepAlive;
    }
    if (path == "/api/version" && get) {
      co_return co_await answer(200, "OK", "application/json; charset=utf-8",
                                R"({"version":"0.0.0-standin"})", keepAlive) &&
          keepAlive;
    }
    if (path == "/api/tags" && get) {
      log(what + " -> " + st->opts.model);
      co_return co_await tags(keepAlive) && keepAlive;
    }
    const bool known = path == "/api/chat" || path == "/api/generate" || path == "/api/embeddings";
    if (!known) {
      log(what + " -> 404");
      co_return co_await answer(404, "Not Found", "text/plain", "404 page not found", keepAlive) && keepAlive;
    }
    // A known path reached with a method other than POST gets 405.
    if (!post)
      co_return co_await answer(405, "Method Not Allowed", "text/plain", "405 method not allowed",
                                keepAlive) &&
          keepAlive;

    Asked a = readBody(path, req.body());
    // The requested name is tagged before comparing, so "m" matches a configured "m:latest"; any
    // other model gets 404.
    if (a.status == 200 && withTag(a.model) != st->opts.model) {
      a.status = 404;
      a.problem = "model \"" + a.model + "\" not found, try pulling it first";
    }
    if (a.status != 200) {
      log(what + " -> " + std::to_string(a.status) + " " + a.problem);
      // Only 400 and 404 reach this point, so the reason phrase is chosen from those two.
      co_return co_await error(a.status, a.status == 404 ? "Not Found" : "Bad Request", a.problem,
                               keepAlive) &&
          keepAlive;
    }
    if (path == "/api/embeddings") {
      log(what + " -> a made-up embedding");
      const std::string body =
          R"({"embedding":)" + embedding(a.prompt) + R"(,"note":")" + std::string(kNotice) + "\"}";
      co_return co_await answer(200, "OK", "application/json; charset=utf-8", body, keepAlive) && keepAlive;
    }
    log(what + " -> canned answer");
    co_return co_await generate(path == "/api/chat", a, keepAlive) && keepAlive;
  }
};

// Serves requests until serveOne returns false, then shuts down the sending side and closes the
// socket, ignoring any errors.
asio::awaitable<void> serve(std::shared_ptr<Server::State> st, tcp::socket sock) {
  Conn c{std::move(st), std::move(sock), {}};
  while (co_await c.serveOne()) {
  }
  boost::system::error_code ignored;
  c.sock.shutdown(tcp::socket::shutdown_send, ignored);
  c.sock.close(ignored);
}

// An accept error ends the loop only once the server is stopped or the acceptor is closed; any
// other error just retries. Each socket is served by its own detached coroutine.
asio::awaitable<void> acceptLoop(std::shared_ptr<Server::State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(tuple);
    if (ec) {
      if (st->stopped || !st->acceptor.is_open()) co_return;
      continue;
    }
    boost::system::error_code ignored;
    // Turns off Nagle's algorithm so each small chunk is sent at once instead of being held back
    // to be combined with later data.
    sock.set_option(tcp::no_delay(true), ignored);
    auto conn = serve(st, std::move(sock));
    asio::co_spawn(st->ex, std::move(conn), asio::detached);
  }
}

}  // namespace

// Control characters in the prompt become spaces before the prompt is quoted in the answer.
std::vector<std::string> AnswerTokens(std::string_view prompt) {
  std::string snippet;
  for (char c : prompt) snippet += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  if (snippet.size() > 60) {
    // The cut at 60 bytes moves back over UTF-8 continuation bytes, whose top two bits are 10, so
    // a multi-byte character is never split.
    std::size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(snippet[cut]) & 0xC0) == 0x80) --cut;
    snippet.resize(cut);
    snippet += "...";
  }
  const std::string text =
      "This is halvex-standin-ollama, a stand-in for Ollama and not a language model, so this answer is "
      "canned. Your prompt \"" +
      snippet +
      "\" came through the broker, the Halvex agent's tunnel and the local model API, and these words stream "
      "back the same way, one token at a time. Install Ollama and pull a model for real answers.";
  std::vector<std::string> tokens;
  std::size_t start = 0;
  // Splits the text before each space, so every token after the first starts with its space and
  // the tokens join back into the exact text: "a b c" gives "a", " b", " c".
  while (start < text.size()) {
    std::size_t next = text.find(' ', start + 1);
    if (next == std::string::npos) next = text.size();
    tokens.push_back(text.substr(start, next - start));
    start = next;
  }
  return tokens;
}

// The model is tagged first so serveOne can compare names directly. open, bind and listen throw on
// failure before the accept loop is spawned, and reuse_address lets the port be bound again while
// old connections on it are still closing.
Server::Server(asio::any_io_executor ex, Options opts, Output out)
    : st_(std::make_shared<State>(ex, std::move(opts), std::move(out))) {
  st_->opts.model = withTag(st_->opts.model);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), st_->opts.port);
  st_->acceptor.open(ep.protocol());
  st_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  st_->acceptor.bind(ep);
  st_->acceptor.listen();
  asio::co_spawn(ex, acceptLoop(st_), asio::detached);
}

// stopped is set before closing, so the accept loop returns when its pending accept fails;
// connections that still hold the State keep it alive.
Server::~Server() {
  st_->stopped = true;
  boost::system::error_code ignored;
  st_->acceptor.close(ignored);
}

// Read from the bound socket, so after asking for port 0 this returns the port that was actually
// chosen.
std::uint16_t Server::Port() const {
  return st_->acceptor.local_endpoint().port();
}

}  // namespace halvex::standin
