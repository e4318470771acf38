// Relay benchmark: a fake model server (F) on 127.0.0.1:11434 and a fake broker (B) on loopback drive a relay
// process and check every chunk it forwards. Targets:
//   L0  B reads F directly (the harness's own floor, no relay process);
//   L1  a minimal relay of our own (this executable with --l1): splits lines and wraps them, no JSON work;
//   A   the real halvex-agent.
// Prints throughput, per-chunk latency (receive time minus the stamp F put in the line), the relay's CPU time
// and memory. Figures only; nothing here is a pass/fail test except the byte checks of every chunk.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/async_mutex.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Awaited operations yield a tuple with the error code instead of throwing, so every failure below
// is checked as a value.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// F listens on this fixed loopback port, postToModel connects to it, and main stops when the port
// cannot be bound.
constexpr unsigned short kModelPort = 11434;
constexpr std::string_view kModel = "llama3.1:8b";
// The prompt count written into every done line and expected back in every end message.
constexpr std::int64_t kPromptTokens = 26;

// F's stamps and B's receive times both come from this monotonic clock in the same process, so
// their difference is the time a line spent in transit and in the relay.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- the lines F streams -------------------------------------------------------------------------------

// A chat line as Ollama writes it, about 155 bytes; content carries the sequence number and F's monotonic
// clock at the moment of writing, both fixed width so the broker can regenerate the line byte for byte.
constexpr std::string_view kLineHead =
    R"({"model":"llama3.1:8b","created_at":"2024-05-01T10:00:00.123456789Z","message":{"role":"assistant","content":")";
// Offsets inside a delta: the 10-digit sequence number starts 2 bytes after the head, the 19-digit
// stamp 13 bytes after the sequence number starts.
constexpr std::size_t kSeqAt = kLineHead.size() + 2;  // after "s="
constexpr std::size_t kStampAt = kSeqAt + 10 + 3;     // after " t="

// Fixed-width fields give every line of a run the same length and let checkDelta read them at
// fixed offsets; e.g. seq 7 and stamp 123 give s=0000000007 t=0000000000000000123. Returns the
// length snprintf reports, which is cap or more when the output was cut short.
std::size_t formatLine(char* out, std::size_t cap, std::uint64_t seq, std::int64_t stamp) {
  const int n = std::snprintf(out, cap, "%.*ss=%010" PRIu64 " t=%019" PRId64 " token\"},\"done\":false}",
                              static_cast<int>(kLineHead.size()), kLineHead.data(), seq, stamp);
  return static_cast<std::size_t>(n);
}

// The closing line, about 330 bytes, with the usage members.
std::string doneLine(std::int64_t evalCount) {
  // Durations derive from evalCount so the expected end message can be rebuilt exactly; e.g. 25000
  // lines give total_duration 4000025000 and eval_duration 3000025000.
  return std::string(R"({"model":"llama3.1:8b","created_at":"2024-05-01T10:00:01.987654321Z",)") +
         R"("message":{"role":"assistant","content":""},"done_reason":"stop","done":true,"total_duration":)" +
         std::to_string(4'000'000'000 + evalCount) + R"(,"load_duration":1334875,"prompt_eval_count":)" +
         std::to_string(kPromptTokens) + R"(,"prompt_eval_duration":342546000,"eval_count":)" +
         std::to_string(evalCount) + R"(,"eval_duration":)" + std::to_string(3'000'000'000 + evalCount) + "}";
}

// The end frame B expects for a stream, byte for byte: the done line's counts under the relay's
// names (prompt_eval_count as prompt_tokens, eval_count as eval_tokens, the durations with an _ns
// suffix), ending in a line feed.
std::string endMessage(std::string_view id, std::int64_t evalCount) {
  return R"({"t":"end","id":")" + std::string(id) + R"(","usage":{"prompt_tokens":)" +
         std::to_string(kPromptTokens) + R"(,"eval_tokens":)" + std::to_string(evalCount) +
         R"(,"total_duration_ns":)" + std::to_string(4'000'000'000 + evalCount) + R"(,"eval_duration_ns":)" +
         std::to_string(3'000'000'000 + evalCount) + "}}\n";
}

// The chat request body; F finds bench_lines and bench_rate again with numberAfter. The rate is
// written with six decimals, e.g. 150.000000.
std::string payloadFor(std::int64_t lines, double rate) {
  return R"({"model":"llama3.1:8b","messages":[{"role":"user","content":"count for the benchmark"}],)"
         R"("stream":true,"options":{"bench_lines":)" +
         std::to_string(lines) + R"(,"bench_rate":)" + std::to_string(rate) + "}}";
}

// Parses up to 32 characters after the first occurrence of key; strtod stops at the first
// character that cannot belong to a number. A missing key gives 0.
double numberAfter(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == text.npos) return 0;
  return std::strtod(std::string(text.substr(at + key.size(), 32)).c_str(), nullptr);
}

// ---- latency histogram: exact below 64 ns, then 32 buckets per power of two (about 3 % wide) -------------

class Histogram {
 public:
  void Add(std::int64_t ns) {
    // Negative differences are counted as 0 ns.
    const std::uint64_t v = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
    ++counts_[index(v)];
    ++n_;
    max_ = std::max(max_, v);
  }
  std::uint64_t count() const { return n_; }
  std::uint64_t max() const { return max_; }
  // Upper edge of the bucket that holds quantile q.
  std::uint64_t Quantile(double q) const {
    if (n_ == 0) return 0;
    // The 1-based rank of quantile q; e.g. 1000 samples and q 0.99 give floor(0.99*999)+1 = 990.
    // The edge is capped at the largest sample, so the top bucket never reports more than was
    // seen.
    const auto want = static_cast<std::uint64_t>(q * static_cast<double>(n_ - 1)) + 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= want) return std::min(upper(i), max_);
    }
    return max_;
  }

 private:
  static std::size_t index(std::uint64_t v) {
    if (v < 64) return v;
    // From 64 up a value keeps its top six bits: shift drops the rest, so v>>shift lies in 32..63.
    // E.g. 100 has its top bit at 6, shift 1, index 32+50 = 82.
    const int shift = 63 - __builtin_clzll(v) - 5;
    return static_cast<std::size_t>(shift) * 32 + (v >> shift);
  }
  static std::uint64_t upper(std::size_t i) {
    if (i < 64) return i;
    // Inverse of index: bucket 82 has shift 1 and upper edge (18+33)*2-1 = 101, so it holds 100
    // and 101.
    const std::size_t shift = i / 32 - 1;
    return ((i % 32 + 32 + 1) << shift) - 1;
  }
  // 2048 buckets cover every 64-bit value: the largest, with shift 58, lands at 58*32+63 = 1919.
  std::array<std::uint64_t, 2048> counts_{};
  std::uint64_t n_ = 0, max_ = 0;
};

// ---- F: the fake model server ---------------------------------------------------------------------------

asio::awaitable<void> modelRespond(tcp::socket& sock, std::string_view body) {
  // A request without these members gives 0 lines, so the response is only the done line.
  const auto lines = static_cast<std::int64_t>(numberAfter(body, R"("bench_lines":)"));
  const double rate = numberAfter(body, R"("bench_rate":)");
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nDate: Tue, 01 May 2024 10:00:00 GMT\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // The head announces a chunked body; a failed write ends the response before any line.
  auto [hec, hn] = co_await asio::async_write(sock, asio::buffer(head), kTok);
  if (hec) co_return;
  asio::steady_timer pace(sock.get_executor());
  const auto start = std::chrono::steady_clock::now();
  char chunk[512];
  for (std::int64_t i = 0; i < lines; ++i) {
    // With a rate, line i is due at start + i/rate seconds, an absolute deadline, so a late write
    // does not push back the lines after it; rate 0 writes as fast as the socket takes them.
    if (rate > 0) {
      pace.expires_at(
          start + std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(i) * 1e9 / rate)));
      co_await pace.async_wait(kTok);
    }
    // Size line, the line with its line feed, CRLF: one HTTP chunk per line, written at once.
    char* line = chunk + 4;
    // The stamp is taken just before the line is formatted, at the moment of writing. The cap
    // leaves room behind the line for its line feed and the chunk's CRLF.
    const std::size_t len = formatLine(line, sizeof chunk - 8, static_cast<std::uint64_t>(i), nowNs());
    line[len] = '\n';
    char size[3];
    // Exactly two hex digits, so the size line holds only len+1 up to 255; e.g. a 155-byte line
    // plus its line feed gives 9c.
    std::snprintf(size, sizeof size, "%02zx", len + 1);
    chunk[0] = size[0];
    chunk[1] = size[1];
    chunk[2] = '\r';
    chunk[3] = '\n';
    line[len + 1] = '\r';
    line[len + 2] = '\n';
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(chunk, 4 + len + 3), kTok);
    if (ec) co_return;
  }
  // The done line and the zero-size last chunk go out in one write, whose result is not looked at.
  const std::string done = doneLine(lines) + "\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", done.size());
  std::string tail = size + done + "\r\n0\r\n\r\n";
  co_await asio::async_write(sock, asio::buffer(tail), kTok);
}

asio::awaitable<void> modelConn(tcp::socket sock) {
  error_code ignored;
  // No delay, so each one-line chunk leaves at once instead of being held back to join later ones.
  sock.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    // The buffer lives across requests, so bytes read past one request remain for the next.
    auto [ec, n] = co_await http::async_read(sock, buf, req, kTok);
    if (ec) co_return;
    // Only the model list is answered as such; any other request is taken as a chat and streamed.
    if (req.target() == "/api/tags") {
      std::string body = R"({"models":[{"name":"llama3.1:8b","model":"llama3.1:8b","size":4661224676}]})";
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(reply), kTok);
      if (wec) co_return;
      continue;
    }
    co_await modelRespond(sock, req.body());
    // postToModel sends Connection: close, so its connections serve a single chat.
    if (!req.keep_alive()) co_return;
  }
}

asio::awaitable<void> modelAccept(tcp::acceptor& acc) {
  for (;;) {
    // Ends when accept fails, which includes the acceptor being closed; each connection runs as
    // its own detached coroutine on the acceptor's executor.
    auto [ec, sock] = co_await acc.async_accept(kTok);
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), modelConn(std::move(sock)), asio::detached);
  }
}

// ---- reading a chunked HTTP response line by line (L0 and L1) ------------------------------------------

class ChunkedLines {
 public:
  // Decodes a chunked HTTP/1.1 response: raw_ holds received bytes with rawPos_ the consumed part,
  // body_ the decoded body with bodyPos_ the part already handed out, left_ the bytes still due in
  // the current chunk. Head must be called first; headers are not examined, so the body is always
  // taken as chunked.
  explicit ChunkedLines(tcp::socket& s) : sock_(s) {}

  asio::awaitable<bool> Head() {
    for (;;) {
      auto end = raw_.find("\r\n\r\n");
      if (end != raw_.npos) {
        // Only the status line is checked; any status other than 200 gives false.
        if (raw_.compare(0, 12, "HTTP/1.1 200") != 0) co_return false;
        rawPos_ = end + 4;
        co_return true;
      }
      if (!co_await fill()) co_return false;
    }
  }

  // The next line without its line feed; false at the end of the body or on an error. The view lasts until
  // the next call.
  asio::awaitable<bool> Next(std::string_view& line) {
    // The line returned last time is erased only now, which keeps its view valid until this call.
    if (bodyPos_ > 0) {
      body_.erase(0, bodyPos_);
      bodyPos_ = 0;
      scan_ = 0;
    }
    for (;;) {
      auto nl = body_.find('\n', scan_);
      if (nl != body_.npos) {
        // The view excludes the line feed and points into body_.
        line = std::string_view(body_.data(), nl);
        bodyPos_ = nl + 1;
        co_return true;
      }
      // Bytes already searched are not searched again after the next decode.
      scan_ = body_.size();
      // After the zero-size chunk, text without a final line feed is returned as the last line;
      // the call after it gives false.
      if (ended_) {
        if (body_.empty()) co_return false;
        line = body_;
        bodyPos_ = body_.size();
        co_return true;
      }
      // decode returns after adding some body text or seeing the zero-size chunk, and false on a
      // socket error or a malformed body.
      if (!co_await decode()) co_return false;
    }
  }

 private:
  asio::awaitable<bool> fill() {
    // Consumed bytes are dropped before reading, so raw_ holds only what is still to be decoded.
    if (rawPos_ > 0) {
      raw_.erase(0, rawPos_);
      rawPos_ = 0;
    }
    const std::size_t have = raw_.size();
    // Room for up to 64 KiB behind what is kept; the resize after the read trims raw_ to what
    // arrived.
    raw_.resize(have + 65536);
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(raw_.data() + have, 65536), kTok);
    raw_.resize(have + n);
    // End of stream counts as an error, so a body cut off before its zero-size chunk ends Next
    // with false.
    co_return !ec;
  }

  // Moves some chunk data from raw_ to body_.
  asio::awaitable<bool> decode() {
    for (;;) {
      // Inside a chunk's data: hand over as much as has arrived, at most the left_ bytes still
      // due, and note that the chunk's closing CRLF is due once it is complete.
      if (left_ > 0) {
        const std::size_t n = std::min(left_, raw_.size() - rawPos_);
        if (n > 0) {
          body_.append(raw_, rawPos_, n);
          rawPos_ += n;
          left_ -= n;
          crlf_ = left_ == 0;
          co_return true;
        }
      } else {
        // Between chunks the next CRLF ends either the CRLF due after chunk data or a size line.
        auto eol = raw_.find("\r\n", rawPos_);
        if (eol != raw_.npos) {
          if (crlf_) {
            // The CRLF after chunk data must come at once; anything else is taken as a malformed
            // body.
            if (eol != rawPos_) co_return false;
            rawPos_ += 2;
            crlf_ = false;
            continue;
          }
          // The size line is hex; strtoull stops at the CR or at a ';' before an extension. E.g.
          // 9c gives 156 bytes.
          left_ = std::strtoull(raw_.c_str() + rawPos_, nullptr, 16);
          rawPos_ = eol + 2;
          // A zero size ends the body; the trailer after it is never read.
          if (left_ == 0) {
            ended_ = true;
            co_return true;
          }
          continue;
        }
      }
      if (!co_await fill()) co_return false;
    }
  }

  tcp::socket& sock_;
  std::string raw_, body_;
  std::size_t rawPos_ = 0, bodyPos_ = 0, scan_ = 0, left_ = 0;
  bool crlf_ = false, ended_ = false;
};

// Connects sock to F and sends a chat POST; true when both the connect and the write succeeded.
// Connection: close makes F finish after this one response.
asio::awaitable<bool> postToModel(tcp::socket& sock, std::string_view payload) {
  const tcp::endpoint model(asio::ip::make_address("127.0.0.1"), kModelPort);
  auto [cec] = co_await sock.async_connect(model, kTok);
  if (cec) co_return false;
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  std::string req =
      "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:11434\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(payload.size()) + "\r\n\r\n" + std::string(payload);
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), kTok);
  co_return !wec;
}

// ---- B: the checks on what arrives ----------------------------------------------------------------------

struct Stream {
  // s0, s1 and so on: checkMessage reads the number after the s as the index into the stream
  // vector.
  std::string id;
  std::string chunkPrefix;  // {"t":"chunk","id":"..","delta":
  std::int64_t lines = 0;
  std::int64_t next = 0;  // next expected sequence number; lines = the done line
  bool ended = false;
  std::string failure;
};

struct Tally {
  Histogram latency;
  std::uint64_t chunks = 0, deltaBytes = 0, messageBytes = 0;
  std::uint64_t failures = 0;
  std::string firstFailure;
  // Counts every failure but keeps only the first reason per stream and the first over all
  // streams.
  void Fail(Stream& s, std::string why) {
    ++failures;
    if (s.failure.empty()) s.failure = why;
    if (firstFailure.empty()) firstFailure = s.id + ": " + why;
  }
};

// One delta, as the relay should have forwarded it.
void checkDelta(Stream& s, std::string_view delta, std::int64_t recv, Tally& t) {
  // Every delta counts toward chunks and bytes, failed or not, so the halfway point in brokerTalk
  // also counts failed chunks.
  ++t.chunks;
  t.deltaBytes += delta.size();
  // A failure returns before next advances, so after one missing or wrong line every later line of
  // the stream fails too.
  if (s.ended) return t.Fail(s, "chunk after the end");
  if (s.next < s.lines) {
    char want[512];
    // Shorter than the end of the stamp field, so neither number can be read.
    if (delta.size() < kStampAt + 19) return t.Fail(s, "short chunk at " + std::to_string(s.next));
    const auto seq = std::strtoull(std::string(delta.substr(kSeqAt, 10)).c_str(), nullptr, 10);
    const auto stamp = std::strtoll(std::string(delta.substr(kStampAt, 19)).c_str(), nullptr, 10);
    if (static_cast<std::int64_t>(seq) != s.next)
      return t.Fail(s, "chunk " + std::to_string(seq) + " where " + std::to_string(s.next) + " was due");
    const std::size_t n = formatLine(want, sizeof want, seq, stamp);
    // The line is rebuilt from its own fields and must match byte for byte: a relay has to forward
    // F's line unchanged, without reformatting or re-escaping.
    if (std::string_view(want, n) != delta) return t.Fail(s, "chunk " + std::to_string(seq) + " differs");
    t.latency.Add(recv - stamp);
  } else if (s.next == s.lines) {
    // next equal to lines means the done line is due, and it too must match exactly.
    if (delta != doneLine(s.lines)) return t.Fail(s, "done line differs");
  } else {
    return t.Fail(s, "more chunks than lines");
  }
  ++s.next;
}

// One whole message from a relay.
void checkMessage(std::vector<Stream>& streams, std::string_view msg, std::int64_t recv, Tally& t) {
  t.messageBytes += msg.size();
  // The stream number follows these 7 characters; the search runs before the ping check but its
  // result is only used after it.
  auto at = msg.find(R"("id":"s)");
  // Ping and pong frames carry no stream and are neither counted as chunks nor checked.
  if (msg.starts_with(R"({"t":"ping")") || msg.starts_with(R"({"t":"pong")")) return;
  if (at == msg.npos) {
    ++t.failures;
    if (t.firstFailure.empty())
      t.firstFailure = "message without a stream id: " + std::string(msg.substr(0, 80));
    return;
  }
  // strtoul reads the digits after the s up to the closing quote; e.g. "id":"s3" gives stream 3.
  const auto idx = std::strtoul(msg.data() + at + 7, nullptr, 10);
  // An index past the streams counts as a failure with no stream to hold the reason.
  if (idx >= streams.size()) {
    ++t.failures;
    return;
  }
  Stream& s = streams[idx];
  // Chunks are recognised by this stream's exact prefix, id included.
  if (msg.starts_with(s.chunkPrefix)) {
    if (!msg.ends_with("}\n")) return t.Fail(s, "chunk message not closed by }\\n");
    // The delta is what lies between the chunk prefix and the closing brace and line feed.
    checkDelta(s, msg.substr(s.chunkPrefix.size(), msg.size() - s.chunkPrefix.size() - 2), recv, t);
  } else if (msg.starts_with(R"({"t":"end")")) {
    // An end is right only after all lines and the done line, when next is lines + 1; a wrong end
    // still closes the stream.
    if (s.next != s.lines + 1) t.Fail(s, "end after " + std::to_string(s.next) + " chunks");
    if (msg != endMessage(s.id, s.lines)) t.Fail(s, "end differs: " + std::string(msg));
    s.ended = true;
  } else {
    // Anything else, an err frame included, fails the stream and closes it.
    t.Fail(s, "unexpected: " + std::string(msg.substr(0, 200)));
    s.ended = true;
  }
}

// ---- process figures from /proc ---------------------------------------------------------------------------

struct ProcFigures {
  // User plus system time from the tick counts, or the summed schedstat time when that could be
  // read.
  double cpuSeconds = 0;
  long threads = 0;
  // Each -1 when its file or field cannot be read.
  long hwmKiB = 0, rssKiB = 0, privateDirtyKiB = 0;
};

// The number after the first line that starts with key, in the file's own unit; -1 when the file
// cannot be read or has no such line.
long kibField(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

bool gShowMappings = false;

// The mappings holding the most Private_Dirty, to find out what the figure is made of.
void printDirtyMappings(pid_t pid, const char* when) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, name;
  std::vector<std::pair<long, std::string>> rows;
  while (std::getline(in, line)) {
    // A mapping header starts with a hex address range whose dash comes within the first 17
    // characters; its name is the range plus the header's last space-separated field.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      auto sp = line.find_last_of(' ');
      name = line.substr(0, line.find(' ')) + " " + (sp == line.npos ? "" : line.substr(sp + 1));
    } else if (line.starts_with("Private_Dirty:")) {
      // 14 is the length of "Private_Dirty:"; only mappings with some dirty memory are kept.
      const long kib = std::strtol(line.c_str() + 14, nullptr, 10);
      if (kib > 0) rows.emplace_back(kib, name);
    }
  }
  // Reverse iterators sort largest first.
  std::sort(rows.rbegin(), rows.rend());
  std::fprintf(stderr, "Private_Dirty of %d %s:\n", pid, when);
  // The 12 largest, or up to 1000 when HX_BENCH_ALL_MAPPINGS is set.
  for (std::size_t i = 0; i < rows.size() && i < (getenv("HX_BENCH_ALL_MAPPINGS") ? 1000 : 12); ++i)
    std::fprintf(stderr, "  %6ld KiB %s\n", rows[i].first, rows[i].second.c_str());
}

ProcFigures procFigures(pid_t pid) {
  ProcFigures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces and parentheses, so parsing
  // starts after the last closing one.
  auto close = stat.rfind(')');
  if (close != stat.npos) {
    // Fields after the command: state is field 3; utime 14, stime 15, num_threads 20.
    std::vector<std::string> fields;
    std::size_t p = close + 2;
    while (p < stat.size()) {
      auto sp = stat.find(' ', p);
      if (sp == stat.npos) sp = stat.size();
      fields.push_back(stat.substr(p, sp - p));
      p = sp + 1;
    }
    // Tick counts are divided by clock ticks per second to give seconds.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (fields.size() > 17) {
      // fields[0] is field 3, so field N is fields[N-3]: utime at 11, stime at 12, num_threads at
      // 17.
      f.cpuSeconds =
          (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / tick;
      f.threads = std::strtol(fields[17].c_str(), nullptr, 10);
    }
  }
  // On-CPU time in nanoseconds, summed over the threads: the ticks of stat are 10 ms, too coarse for a
  // paced run that costs the relay a few tens of milliseconds.
  double onCpu = 0;
  bool any = false;
  std::error_code ec;
  // The first number of schedstat is a thread's time on a CPU in nanoseconds; the error code keeps
  // a missing task directory from throwing.
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    std::ifstream st(task.path() / "schedstat");
    double ns = 0;
    if (st >> ns) {
      onCpu += ns / 1e9;
      any = true;
    }
  }
  // The schedstat sum replaces the tick figure whenever at least one thread's file could be read.
  if (any) f.cpuSeconds = onCpu;
  f.hwmKiB = kibField(dir + "/status", "VmHWM:");
  f.rssKiB = kibField(dir + "/status", "VmRSS:");
  f.privateDirtyKiB = kibField(dir + "/smaps_rollup", "Private_Dirty:");
  return f;
}

// Transmission control sockets of another process and how many of them have TCP_NODELAY set. The
// descriptors are borrowed with pidfd_getfd, so the option is read from the sockets themselves.
std::pair<int, int> noDelayCount(pid_t pid) {
  int sockets = 0, nodelay = 0;
  // Both counts are -1 when no pidfd can be opened for the process.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return {-1, -1};
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry :
       std::filesystem::directory_iterator(dir, std::filesystem::directory_options::skip_permission_denied)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    const int remote = std::atoi(entry.path().filename().c_str());
    // Duplicates the other process's descriptor into this one; descriptors that cannot be borrowed
    // are skipped.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, remote, 0));
    if (fd < 0) continue;
    int domain = 0, type = 0, on = 0;
    socklen_t len = sizeof domain;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
    len = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    // Only connected sockets count, which leaves out listening ones.
    const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
    if ((domain == AF_INET || domain == AF_INET6) && type == SOCK_STREAM && connected) {
      ++sockets;
      len = sizeof on;
      if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on) ++nodelay;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return {sockets, nodelay};
}

// ---- running one scenario -------------------------------------------------------------------------------

enum class Target { l0, l1, agent, node, python };
// Short labels for the rows and the summary, the same names --targets accepts.
const char* targetName(Target t) {
  switch (t) {
    case Target::l0:
      return "L0";
    case Target::l1:
      return "L1";
    case Target::agent:
      return "A";
    case Target::node:
      return "node";
    case Target::python:
      return "py";
  }
  return "?";
}

struct Scenario {
  std::string name;
  // Concurrent chat requests; 0 for idle, which sends none.
  int streams = 1;
  // Token lines per stream, not counting the closing done line.
  std::int64_t lines = 0;
  double rate = 0;          // tokens per second per stream, 0 = unlimited
  double idleSeconds = 0;   // idle: the session stays open this long without a request
  double pauseSeconds = 0;  // slow broker: stops reading this long once half of the chunks arrived
};

struct Result {
  Target target = Target::l0;
  Scenario sc;
  bool tls = false;
  // True only when the run finished in time with no failed check and no note.
  bool complete = false;
  double seconds = 0;
  Tally tally;
  ProcFigures before, after;
  long peakPD = -1;                   // highest Private_Dirty sampled during the run
  long pausePD = -1, pausePeak = -1;  // slow broker: before the pause and the highest during it
  // -1 when never measured, as for L0 or a run that ended before halfway.
  int tcpSockets = -1, nodelay = -1;
  // False for L0, which has no relay process, so its process figures stay unset.
  bool hasProcess = false;
  std::string note;
};

// Declared ahead so that MemorySampler can use it; defined below.
long privateDirtyKiB(pid_t pid);

// Samples the relay's Private_Dirty every 50 ms on a thread of its own: one read of smaps_rollup takes
// 0.1 to 2 ms, which on the broker's loop would be counted as the relay's latency.
struct MemorySampler {
  std::atomic<bool> paused{false};
  std::atomic<long> peak{-1}, pausePeak{-1};

  // The thread raises peak on every sample and pausePeak only while brokerTalk has set paused.
  void Start(pid_t pid) {
    thread_ = std::thread([this, pid] {
      while (!stop_) {
        const long pd = privateDirtyKiB(pid);
        raise(peak, pd);
        if (paused) raise(pausePeak, pd);
        // 50 ms between samples, so a peak shorter than that may fall between two reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  // A second call finds the thread already joined and does nothing, so the destructor after an
  // explicit Stop is harmless.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~MemorySampler() { Stop(); }

 private:
  static void raise(std::atomic<long>& a, long v) {
    // Lock-free maximum: compare_exchange_weak reloads cur when another value got in first, and
    // the loop stops once v is no longer larger.
    long cur = a.load();
    while (v > cur && !a.compare_exchange_weak(cur, v)) {
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Run {
  // Port 0 lets the kernel choose a free loopback port; runOne puts it into the relay's URL.
  explicit Run(asio::io_context& ioc) : acc(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {}
  tcp::acceptor acc;  // the broker's
  std::vector<Stream> streams;
  Tally tally;
  // Nanosecond times from nowNs; for relays start is set after the welcome and the settle pause.
  std::int64_t start = 0, finish = 0;
  // Set by the coroutines when the run is over and polled by runOne's loop.
  bool done = false;
  // Streams still without an end or err message; the run is over when this reaches 0.
  std::size_t open = 0;
  pid_t pid = -1;
  ProcFigures before, after;
  // Private_Dirty just before the slow broker's pause; -1 in other scenarios.
  long pausePD = -1;
  MemorySampler mem;
  int tcpSockets = -1, nodelay = -1;
  std::string note;
};

// Ids s0, s1 and so on, each with the exact prefix its chunk frames must start with.
std::vector<Stream> makeStreams(const Scenario& sc) {
  std::vector<Stream> v(static_cast<std::size_t>(sc.streams));
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i].id = "s" + std::to_string(i);
    v[i].chunkPrefix = R"({"t":"chunk","id":")" + v[i].id + R"(","delta":)";
    v[i].lines = sc.lines;
  }
  return v;
}

// L0: B posts to F itself and checks each non-empty line of the body as a delta, with no relay in
// between.
asio::awaitable<void> directStream(std::shared_ptr<Run> self, std::size_t i, std::string payload) {
  Run& run = *self;
  tcp::socket sock(co_await asio::this_coro::executor);
  Stream& s = run.streams[i];
  if (!co_await postToModel(sock, payload)) {
    run.tally.Fail(s, "cannot reach the model server");
  } else {
    ChunkedLines body(sock);
    if (!co_await body.Head()) run.tally.Fail(s, "bad response head");
    std::string_view line;
    while (co_await body.Next(line)) {
      // Empty lines are skipped without being counted.
      if (line.empty()) continue;
      const std::int64_t recv = nowNs();
      checkDelta(s, line, recv, run.tally);
    }
    // The body must have carried every line and the done line, leaving next at lines + 1.
    if (s.next != s.lines + 1) run.tally.Fail(s, "body ended after " + std::to_string(s.next) + " lines");
    s.ended = true;
  }
  // The last stream to finish stamps the end of the run.
  if (--run.open == 0) {
    run.finish = nowNs();
    run.done = true;
  }
}

long privateDirtyKiB(pid_t pid) {
  return kibField("/proc/" + std::to_string(pid) + "/smaps_rollup", "Private_Dirty:");
}

asio::awaitable<void> sleepFor(double seconds) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Fractional seconds become a nanosecond timer, so e.g. 0.3 waits 300 ms.
  t.expires_after(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  co_await t.async_wait(kTok);
}

template <class Ws>
asio::awaitable<void> brokerTalk(std::shared_ptr<Run> self, Scenario sc, Ws& ws) {
  Run& run = *self;
  // Messages from the relay may be up to 16 MiB.
  ws.read_message_max(16 * 1024 * 1024);
  auto [hec] = co_await ws.async_accept(kTok);
  beast::flat_buffer buf;
  auto [rec, rn] = co_await ws.async_read(buf, kTok);
  // Either a failed handshake or no first message ends the run with a note.
  if (hec || rec) {
    run.note = "no hello";
    run.done = true;
    co_return;
  }
  const std::string hello = beast::buffers_to_string(buf.data());
  buf.consume(buf.size());
  // A hello that does not name the model is noted, which marks the run incomplete, but the run
  // goes on.
  if (!hello.starts_with(R"({"t":"hello")") || hello.find(kModel) == hello.npos)
    run.note = "odd hello: " + hello;
  ws.text(true);
  // A heartbeat and request timeout of 600000 ms, ten minutes, keep both out of a run;
  // max_concurrency lets every stream run at once and is at least 1 for idle.
  std::string welcome = R"({"t":"welcome","session":"bench","heartbeat_ms":600000,"max_concurrency":)" +
                        std::to_string(std::max(sc.streams, 1)) + R"(,"req_timeout_ms":600000})";
  co_await ws.async_write(asio::buffer(welcome), kTok);
  // Let the relay settle after the welcome before the idle figures.
  co_await sleepFor(0.3);
  // The idle figures are taken after the settle pause and before any request.
  run.before = procFigures(run.pid);
  if (gShowMappings) printDirtyMappings(run.pid, "idle");
  run.start = nowNs();
  // Idle: no request at all; the sockets are counted at once and the session is left open for the
  // idle time.
  if (sc.idleSeconds > 0) {
    auto [tcpCount, nodelay] = noDelayCount(run.pid);
    run.tcpSockets = tcpCount;
    run.nodelay = nodelay;
    co_await sleepFor(sc.idleSeconds);
  } else {
    const std::string payload = payloadFor(sc.lines, sc.rate);
    // One request per stream, sent back to back; a failed write stops the rest.
    for (const auto& s : run.streams) {
      std::string req =
          R"({"t":"req","id":")" + s.id + R"(","op":"chat","stream":true,"payload":)" + payload + "}";
      auto [wec, wn] = co_await ws.async_write(asio::buffer(req), kTok);
      if (wec) break;
    }
  }
  // Half of all expected chunks, done lines included; e.g. 8 streams of 25000 lines give 8*25001/2
  // = 100004.
  const std::uint64_t half =
      static_cast<std::uint64_t>(sc.streams) * static_cast<std::uint64_t>(sc.lines + 1) / 2;
  bool checked = false;
  while (run.open > 0 && sc.idleSeconds <= 0) {
    // Checked before each read, so the halfway work happens once, right after the read that
    // reached half.
    if (!checked && run.tally.chunks >= half) {
      // Halfway every socket of the relay is open: the broker's and one to the model server per stream.
      checked = true;
      auto [tcpCount, nodelay] = noDelayCount(run.pid);
      run.tcpSockets = tcpCount;
      run.nodelay = nodelay;
      // Slow broker: nothing is read for the pause while the sampler records the relay's highest
      // Private_Dirty, which the summary compares with pausePD.
      if (sc.pauseSeconds > 0) {
        run.pausePD = privateDirtyKiB(run.pid);
        run.mem.paused = true;
        co_await sleepFor(sc.pauseSeconds);
        run.mem.paused = false;
      }
    }
    auto [ec, n] = co_await ws.async_read(buf, kTok);
    if (ec) {
      run.note = "broker read: " + ec.message();
      break;
    }
    const std::int64_t recv = nowNs();
    const auto data = buf.cdata();
    const std::string_view msg(static_cast<const char*>(data.data()), data.size());
    checkMessage(run.streams, msg, recv, run.tally);
    // An end or err message closes a stream; when none remain open the loop ends.
    if (msg.starts_with(R"({"t":"end")") || msg.starts_with(R"({"t":"err")")) --run.open;
    buf.consume(buf.size());
  }
  run.finish = nowNs();
  // Before the close: L1 exits when its broker goes away.
  run.after = procFigures(run.pid);
  if (gShowMappings) printDirtyMappings(run.pid, "after the run");
  run.done = true;
  error_code ignored;
  // Closes the TCP layer directly, without a WebSocket close handshake.
  beast::get_lowest_layer(ws).close(ignored);
}

asio::awaitable<void> brokerSession(std::shared_ptr<Run> self, Scenario sc, ssl::context* tls) {
  Run& run = *self;
  // Each run accepts exactly one relay connection; a failed accept ends the run with a note.
  auto [aec, sock] = co_await run.acc.async_accept(kTok);
  if (aec) {
    run.note = "accept: " + aec.message();
    run.done = true;
    co_return;
  }
  error_code ignored;
  // No delay on B's side too, so the requests B writes are not held back.
  sock.set_option(tcp::no_delay(true), ignored);
  if (!tls) {
    // Plain WebSocket straight over the accepted socket.
    websocket::stream<tcp::socket> ws(std::move(sock));
    co_await brokerTalk(self, sc, ws);
    co_return;
  }
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), *tls);
  // With a TLS context, B completes the server side of the TLS handshake before the WebSocket one.
  auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTok);
  if (hec) {
    run.note = "tls handshake: " + hec.message();
    run.done = true;
    co_return;
  }
  co_await brokerTalk(self, sc, ws);
}

pid_t spawnRelay(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& log) {
  const pid_t pid = ::fork();
  // The parent gets the child's pid, or -1 when fork failed, which runOne treats as no process.
  if (pid != 0) return pid;
  // putenv keeps the pointers themselves; the strings stay valid in the child until exec builds
  // the new program's environment from them.
  for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  // The relay's standard output and error are appended to the log file; when it cannot be opened
  // they stay the bench's own.
  FILE* out = std::fopen(log.c_str(), "a");
  if (out) {
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(out), 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  // Reached only when exec failed; _exit then ends the child without running exit handlers or
  // flushing the stdio buffers copied from the parent.
  std::perror("exec");
  ::_exit(127);
}

void stopRelay(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Up to 50 polls 20 ms apart, one second in all, then SIGKILL; either way the child is reaped.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(20'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct Options {
  std::string agent = "build/release/agent/halvex-agent";
  std::string peers = "bench/peers";
  // Path of this executable from /proc/self/exe, run with --l1 to start L1.
  std::string self;
  std::string log = "/tmp/relay_bench.log";
  std::string out;     // results in Markdown
  std::string tlsDir;  // cert.pem and key.pem for wss runs
  // Comma-separated; names that match no target or scenario are ignored.
  std::string targets = "L0,L1,A";
  std::string scenarios = "sat-1,sat-N,paced,stress,idle,slow";
  int runs = 1;
  int streams = 8;
  std::int64_t lines1 = 200'000;
  std::int64_t linesN = 25'000;
  double rate = 150;
  double pacedSeconds = 10;
  double stressRate = 2500;
  double stressSeconds = 5;
  double idleSeconds = 10;
  double pauseSeconds = 10;
  // Wall-clock cap on each run; a run that reaches it is reported incomplete.
  double limitSeconds = 180;
};

Result runOne(asio::io_context& ioc, const Options& o, Target target, const Scenario& sc, ssl::context* tls) {
  // Shared with the coroutines, which may outlive a run that hit the time limit.
  auto self = std::make_shared<Run>(ioc);
  Run& run = *self;
  run.streams = makeStreams(sc);
  // Every stream counts as open until its end or err arrives.
  run.open = run.streams.size();
  if (target == Target::l0) {
    // L0 starts its clock at once; relay runs start theirs in brokerTalk.
    run.start = nowNs();
    const std::string payload = payloadFor(sc.lines, sc.rate);
    for (std::size_t i = 0; i < run.streams.size(); ++i) {
      auto task = directStream(self, i, payload);
      asio::co_spawn(ioc, std::move(task), asio::detached);
    }
  } else {
    // The relay's broker URL points at this run's acceptor.
    const std::string url = std::string(tls ? "wss" : "ws") +
                            "://127.0.0.1:" + std::to_string(run.acc.local_endpoint().port()) + "/agent";
    std::vector<std::string> env;
    if (tls) {
      const std::string ca = o.tlsDir + "/cert.pem";
      // SSL_CERT_FILE and NODE_EXTRA_CA_CERTS let the relays trust the bench's certificate.
      env = {"SSL_CERT_FILE=" + ca, "NODE_EXTRA_CA_CERTS=" + ca};
    }
    switch (target) {
      case Target::agent:
        // The agent is given its token and broker URL through the environment.
        env.push_back("HX_ACCESS_TOKEN=bench-token");
        env.push_back("HX_BROKER_URL=" + url);
        run.pid = spawnRelay({o.agent}, env, o.log);
        break;
      case Target::l1:
        run.pid = spawnRelay({o.self, "--l1", url}, env, o.log);
        break;
      case Target::node:
        run.pid = spawnRelay({"node", o.peers + "/node/relay.js", url}, env, o.log);
        break;
      case Target::python:
        run.pid = spawnRelay({"/usr/bin/python3", o.peers + "/python/relay.py", url}, env, o.log);
        break;
      case Target::l0:
        break;
    }
    auto task = brokerSession(self, sc, tls);
    asio::co_spawn(ioc, std::move(task), asio::detached);
    // Sampling starts only when a relay process was spawned.
    if (run.pid > 0) run.mem.Start(run.pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.limitSeconds);
  // At most one handler per turn and at most 100 ms of waiting, so the deadline is checked even
  // while nothing happens.
  while (!run.done && std::chrono::steady_clock::now() < deadline)
    ioc.run_one_for(std::chrono::milliseconds(100));

  Result r;
  r.target = target;
  r.sc = sc;
  r.tls = tls != nullptr;
  // A time-out leaves done false, so the run is incomplete and its note says why.
  r.complete = run.done && run.tally.failures == 0 && run.note.empty();
  // A run that ran out of time is measured up to now instead of finish.
  r.seconds = static_cast<double>((run.done ? run.finish : nowNs()) - run.start) / 1e9;
  r.note = run.done ? run.note : "time limit reached";
  if (run.pid > 0) {
    r.hasProcess = true;
    r.before = run.before;
    // A timed-out run takes its end figures now, since brokerTalk never got to them.
    r.after = run.done ? run.after : procFigures(run.pid);
    run.mem.Stop();
    // Read after the sampler's thread has been joined, so the value is final.
    r.peakPD = run.mem.peak;
    r.pausePD = run.pausePD;
    r.pausePeak = run.mem.pausePeak;
    r.tcpSockets = run.tcpSockets;
    r.nodelay = run.nodelay;
    stopRelay(run.pid);
  }
  error_code ignored;
  run.acc.close(ignored);
  r.tally = run.tally;
  run.done = true;
  // The closed acceptor cancels a pending accept; run_for gives the remaining coroutines 100 ms to
  // finish before the next run uses the same context.
  ioc.run_for(std::chrono::milliseconds(100));
  return r;
}

double chunksPerSecond(const Result& r) {
  // 0 when the run took no measurable time.
  return r.seconds > 0 ? static_cast<double>(r.tally.chunks) / r.seconds : 0;
}
double cpuSeconds(const Result& r) {
  // Difference of the figures after and before, so start-up and the welcome are not counted.
  return r.hasProcess ? r.after.cpuSeconds - r.before.cpuSeconds : 0;
}
// CPU seconds per million chunks, which is also microseconds per chunk.
double cpuPerMillion(const Result& r) {
  // E.g. 2 CPU seconds for 1,000,000 chunks give 2.00.
  return r.tally.chunks ? cpuSeconds(r) * 1e6 / static_cast<double>(r.tally.chunks) : 0;
}
double quantileUs(const Result& r, double q) {
  // Histogram edges are in ns; shown in µs.
  return static_cast<double>(r.tally.latency.Quantile(q)) / 1e3;
}

void printHeader() {
  std::printf("%-4s %-4s %-7s %4s %9s %6s %9s %8s %8s %8s %7s %7s %7s %7s %7s %7s %5s %3s %s\n", "tr", "rel",
              "run", "str", "chunks", "secs", "chunks/s", "p50us", "p99us", "p999us", "cpu_s", "us/chk",
              "idlePD", "peakPD", "endPD", "pkRSS", "nodly", "thr", "check");
}

void printResult(const Result& r) {
  const auto& t = r.tally;
  char cpuText[32] = "-", perChunk[32] = "-", idle[32] = "-", peak[32] = "-", endPd[32] = "-", hwm[32] = "-",
       thr[16] = "-", nodelay[16] = "-";
  // L0 rows have no process, so these cells stay as -.
  if (r.hasProcess) {
    std::snprintf(cpuText, sizeof cpuText, "%.2f", cpuSeconds(r));
    std::snprintf(perChunk, sizeof perChunk, "%.2f", cpuPerMillion(r));
    std::snprintf(idle, sizeof idle, "%ld", r.before.privateDirtyKiB);
    std::snprintf(peak, sizeof peak, "%ld", r.peakPD);
    std::snprintf(endPd, sizeof endPd, "%ld", r.after.privateDirtyKiB);
    std::snprintf(hwm, sizeof hwm, "%ld", r.after.hwmKiB);
    std::snprintf(thr, sizeof thr, "%ld", r.after.threads);
    // Sockets with TCP_NODELAY over all connected TCP sockets; -1/-1 when never counted.
    std::snprintf(nodelay, sizeof nodelay, "%d/%d", r.nodelay, r.tcpSockets);
  }
  std::string check = r.complete ? "ok" : "FAILED";
  if (!r.complete) {
    check += " (" + std::to_string(t.failures) + " faults";
    if (!t.firstFailure.empty()) check += "; first: " + t.firstFailure;
    if (!r.note.empty()) check += "; " + r.note;
    check += ")";
  }
  // Only slow-broker runs set pausePD.
  if (r.pausePD >= 0) {
    check += " pause: PD " + std::to_string(r.pausePD) + " before, max " + std::to_string(r.pausePeak) +
             " during, " + std::to_string(r.after.privateDirtyKiB) + " after";
  }
  std::printf("%-4s %-4s %-7s %4d %9" PRIu64
              " %6.2f %9.0f %8.1f %8.1f %8.1f %7s %7s %7s %7s %7s %7s %5s %3s %s\n",
              r.tls ? "wss" : "ws", targetName(r.target), r.sc.name.c_str(), r.sc.streams, t.chunks,
              r.seconds, chunksPerSecond(r), quantileUs(r, 0.5), quantileUs(r, 0.99), quantileUs(r, 0.999),
              cpuText, perChunk, idle, peak, endPd, hwm, nodelay, thr, check.c_str());
  std::fflush(stdout);
}

// ---- the summary: medians of the repeated runs ----------------------------------------------------------

struct Spread {
  double median = 0, lo = 0, hi = 0;
  bool any = false;
};

Spread spread(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.any = true;
  s.lo = v.front();
  s.hi = v.back();
  // Even counts average the middle pair; e.g. 1,2,3,4 give median 2.5, lo 1, hi 4.
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// "median [lo–hi]", or just the median when the runs agree or there is one.
std::string show(const Spread& s, const char* f) {
  if (!s.any) return "–";
  std::string t = fmt(f, s.median);
  // E.g. median 100 with runs from 90 to 120 shows 100 [90–120].
  if (s.lo != s.hi) t += " [" + fmt(f, s.lo) + "–" + fmt(f, s.hi) + "]";
  return t;
}

std::string machineLine() {
  std::string model = "unknown CPU";
  std::ifstream cpu("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpu, line)) {
    if (line.starts_with("model name")) {
      // Text after the colon and the following space of the first model name line.
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  ::uname(&u);
  std::ifstream load("/proc/loadavg");
  std::string l1, l5, l15;
  // The three load averages, kept as text.
  load >> l1 >> l5 >> l15;
  const std::time_t now = std::time(nullptr);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  return std::string(when) + "; " + model + ", " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) +
         " cores; Linux " + u.release + "; load average at start " + l1 + " " + l5 + " " + l15;
}

std::string strippedSize(const std::string& path) {
  // The pid in the temporary name keeps concurrent benches from sharing the file.
  const std::string tmp = "/tmp/relay_bench_stripped." + std::to_string(::getpid());
  const std::string cmd = "strip -o " + tmp + " " + path + " 2>/dev/null";
  // "?" when strip fails or cannot be run.
  if (std::system(cmd.c_str()) != 0) return "?";
  std::error_code ec;
  const auto size = std::filesystem::file_size(tmp, ec);
  std::filesystem::remove(tmp, ec);
  if (ec) return "?";
  return fmt("%.0f", static_cast<double>(size) / 1024) + " KiB";
}

std::string summarize(const std::vector<Result>& all, const Options& o) {
  std::string md;
  // Appends one Markdown table row from the cells.
  auto row = [&](std::initializer_list<std::string> cells) {
    md += "|";
    for (const auto& c : cells) md += " " + c + " |";
    md += "\n";
  };
  md +=
      "| tr | run | rel | chunks/s | CPU s per M chunks | added p50 µs | added p99 µs | added p99.9 µs | "
      "Private_Dirty KiB idle | peak | after | RSS peak KiB | threads | TCP_NODELAY | ok |\n";
  md += "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  struct Key {
    bool tls;
    std::string sc;
    Target t;
  };
  std::vector<Key> keys;
  // Keys in order of first appearance, one per transport, scenario and target.
  for (const auto& r : all) {
    bool seen = false;
    for (const auto& k : keys) seen = seen || (k.tls == r.tls && k.sc == r.sc.name && k.t == r.target);
    if (!seen) keys.push_back({r.tls, r.sc.name, r.target});
  }
  auto select = [&](bool tls, const std::string& sc, Target t) {
    std::vector<const Result*> v;
    for (const auto& r : all)
      if (r.tls == tls && r.sc.name == sc && r.target == t) v.push_back(&r);
    return v;
  };
  auto collect = [](const std::vector<const Result*>& v, auto fn) {
    std::vector<double> out;
    // Runs that did not complete are left out of every figure.
    for (const auto* r : v)
      if (r->complete) out.push_back(fn(*r));
    return spread(out);
  };
  auto floorOf = [&](const Key& k, double q) {
    // The floor is L0 over the same transport-free path; it is measured in the ws pass only.
    auto v = select(false, k.sc, Target::l0);
    // With no complete L0 run the median stays 0, so the added latency is then the raw figure.
    return collect(v, [q](const Result& r) { return quantileUs(r, q); }).median;
  };
  for (const auto& k : keys) {
    const auto v = select(k.tls, k.sc, k.t);
    int ok = 0;
    for (const auto* r : v) ok += r->complete;
    // Every key came from at least one result, so front exists; the flags of the first run stand
    // for all.
    const bool idle = v.front()->sc.idleSeconds > 0;
    const bool proc = v.front()->hasProcess;
    // Latency cells stay – for idle runs, which carry no chunks.
    std::string added[3] = {"–", "–", "–"};
    const double qs[3] = {0.5, 0.99, 0.999};
    if (!idle && k.t != Target::l0) {
      for (int i = 0; i < 3; ++i) {
        const double q = qs[i];
        const double floor = floorOf(k, q);
        // Each run's quantile minus the L0 median of the same scenario.
        added[i] = show(collect(v, [q, floor](const Result& r) { return quantileUs(r, q) - floor; }), "%.0f");
      }
    } else if (k.t == Target::l0) {
      for (int i = 0; i < 3; ++i) {
        const double q = qs[i];
        // L0 is the floor itself, shown raw in parentheses.
        added[i] = "(" + show(collect(v, [q](const Result& r) { return quantileUs(r, q); }), "%.0f") + ")";
      }
    }
    std::string nodelay = "–";
    // Counts come from the first run of the key only.
    if (proc && v.front()->tcpSockets >= 0)
      nodelay = std::to_string(v.front()->nodelay) + "/" + std::to_string(v.front()->tcpSockets);
    const bool slow = v.front()->sc.pauseSeconds > 0;
    // Idle rows show the CPU seconds spent idle in place of the per-chunk figure.
    row({k.tls ? "wss" : "ws", k.sc, targetName(k.t), idle ? "–" : show(collect(v, chunksPerSecond), "%.0f"),
         idle ? show(collect(v, cpuSeconds), "%.2f") + " s idle"
              : (proc ? show(collect(v, cpuPerMillion), "%.2f") : "–"),
         added[0], added[1], added[2],
         proc
             ? show(collect(v, [](const Result& r) { return static_cast<double>(r.before.privateDirtyKiB); }),
                    "%.0f")
             : "–",
         proc ? show(collect(v,
                             [slow](const Result& r) {
                               // For a slow broker the peak is the higher of the whole run's and
                               // the pause's.
                               return static_cast<double>(slow ? std::max(r.pausePeak, r.peakPD) : r.peakPD);
                             }),
                     "%.0f")
              : "–",
         proc && slow ? show(collect(v,
                                     [](const Result& r) {
                                       // For a slow broker the after column is the signed change
                                       // from just before the pause.
                                       return static_cast<double>(r.after.privateDirtyKiB - r.pausePD);
                                     }),
                             "%+.0f") +
                            " vs before pause"
                      : (proc ? show(collect(v,
                                             [](const Result& r) {
                                               return static_cast<double>(r.after.privateDirtyKiB);
                                             }),
                                     "%.0f")
                              : "–"),
         proc ? show(collect(v, [](const Result& r) { return static_cast<double>(r.after.hwmKiB); }), "%.0f")
              : "–",
         proc ? std::to_string(v.front()->after.threads) : "–", nodelay,
         std::to_string(ok) + "/" + std::to_string(v.size())});
  }
  // Ratios for the budgets: throughput and CPU against L1 and the better peer, per transport and run.
  md +=
      "\nRatios (medians):\n\n| tr | run | A/L1 chunks/s | A/best peer chunks/s | A/L1 CPU per chunk "
      "|\n|---|---|---|---|---|\n";
  std::vector<std::pair<bool, std::string>> groups;
  for (const auto& k : keys) {
    // One ratio row per transport and scenario that has agent runs.
    if (k.t != Target::agent) continue;
    groups.emplace_back(k.tls, k.sc);
  }
  auto med = [&](bool tls, const std::string& sc, Target t, auto fn) {
    return collect(select(tls, sc, t), fn);
  };
  for (const auto& [tls, sc] : groups) {
    // The idle run has no chunks to compare.
    if (sc == "idle") continue;
    const auto a = med(tls, sc, Target::agent, chunksPerSecond);
    const auto l1 = med(tls, sc, Target::l1, chunksPerSecond);
    const auto n = med(tls, sc, Target::node, chunksPerSecond);
    const auto p = med(tls, sc, Target::python, chunksPerSecond);
    const auto ac = med(tls, sc, Target::agent, cpuPerMillion);
    const auto lc = med(tls, sc, Target::l1, cpuPerMillion);
    // A missing peer counts as 0, so best is 0 with no peers and the column shows –.
    const double best = std::max(n.any ? n.median : 0, p.any ? p.median : 0);
    row({tls ? "wss" : "ws", sc, l1.any && a.any ? fmt("%.2f", a.median / l1.median) : "–",
         best > 0 && a.any ? fmt("%.2f", a.median / best) : "–",
         lc.any && ac.any && lc.median > 0 ? fmt("%.2f", ac.median / lc.median) : "–"});
  }
  // The size of the agent file at o.agent after stripping, whatever targets ran.
  md += "\nStripped size of the agent: " + strippedSize(o.agent) + ".\n";
  return md;
}

// ---- L1: the minimal relay -------------------------------------------------------------------------------

// The same frames as the agent's, built by concatenation: no JSON is parsed or compacted, which is exact
// here because F's lines are already compact and hold nothing that needs escaping.
template <class Ws>
struct MiniRelay {
  template <class... Args>
  explicit MiniRelay(asio::io_context& ioc, Args&&... args)
      : ws(ioc, std::forward<Args>(args)...) {}
  Ws ws;
  // Several request coroutines write to the one WebSocket, which allows a single write in flight;
  // miniSend takes this lock around each write.
  halvex::net::AsyncMutex writeMu;
};

template <class Ws>
asio::awaitable<void> miniSend(MiniRelay<Ws>& m, std::string_view text) {
  // Held across the whole write, so frames of different streams never interleave.
  co_await m.writeMu.Lock();
  co_await m.ws.async_write(asio::buffer(text.data(), text.size()), kTok);
  m.writeMu.Unlock();
}

// The digits, with any minus sign, right after key; "0" when key is missing or nothing numeric
// follows.
std::string_view numberText(std::string_view line, std::string_view key) {
  auto at = line.find(key);
  if (at == line.npos) return "0";
  auto p = at + key.size();
  auto e = p;
  while (e < line.size() && (line[e] == '-' || (line[e] >= '0' && line[e] <= '9'))) ++e;
  return e > p ? line.substr(p, e - p) : "0";
}

template <class Ws>
asio::awaitable<void> miniRequest(MiniRelay<Ws>& m, std::string id, std::string payload) {
  tcp::socket sock(co_await asio::this_coro::executor);
  // Zero usage unless a done line arrives.
  std::string usage = R"("prompt_tokens":0,"eval_tokens":0,"total_duration_ns":0,"eval_duration_ns":0)";
  std::string frame = R"({"t":"chunk","id":")" + id + R"(","delta":)";
  // The frame head is kept and only the line behind it is replaced for each chunk.
  const std::size_t head = frame.size();
  bool ok = co_await postToModel(sock, payload);
  ChunkedLines body(sock);
  if (ok) ok = co_await body.Head();
  std::string_view line;
  while (ok && co_await body.Next(line)) {
    // Lines of only spaces, tabs and carriage returns are not forwarded.
    if (line.find_first_not_of(" \t\r") == line.npos) continue;
    frame.resize(head);
    // The line goes in unchanged as the delta value, giving {"t":"chunk","id":"s0","delta":{...}}
    // and a line feed.
    frame.append(line);
    frame.append("}\n");
    co_await miniSend(m, frame);
    // The done line is forwarded like any other, and its counts are then copied as text into the
    // usage.
    if (line.find(R"("done":true)") != line.npos) {
      usage = R"("prompt_tokens":)" + std::string(numberText(line, R"("prompt_eval_count":)")) +
              R"(,"eval_tokens":)" + std::string(numberText(line, R"("eval_count":)")) +
              R"(,"total_duration_ns":)" + std::string(numberText(line, R"("total_duration":)")) +
              R"(,"eval_duration_ns":)" + std::string(numberText(line, R"("eval_duration":)"));
    }
  }
  // ok stays true when the body stops early, so an end frame still goes out and B's count check
  // fails the stream.
  std::string last = ok ? R"({"t":"end","id":")" + id + R"(","usage":{)" + usage + "}}\n"
                        : R"({"t":"err","id":")" + id +
                              R"(","code":"ollama_error","message":"relay failed"})"
                              "\n";
  // The last frame goes through the same lock as the chunks.
  co_await miniSend(m, last);
}

// Text from after key up to the next quote; empty when either is missing.
std::string_view stringAfter(std::string_view msg, std::string_view key) {
  auto at = msg.find(key);
  if (at == msg.npos) return {};
  auto p = at + key.size();
  auto e = msg.find('"', p);
  return e == msg.npos ? std::string_view{} : msg.substr(p, e - p);
}

template <class Ws>
asio::awaitable<void> miniMain(MiniRelay<Ws>& m, unsigned short port) {
  const tcp::endpoint broker(asio::ip::make_address("127.0.0.1"), port);
  // The TCP connect happens on the lowest layer, below TLS and WebSocket.
  auto& sock = beast::get_lowest_layer(m.ws);
  auto [cec] = co_await sock.async_connect(broker, kTok);
  if (cec) co_return;
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  // Compile-time branch: only the TLS stream type has a TLS layer to shake hands on.
  if constexpr (!std::is_same_v<Ws, websocket::stream<tcp::socket>>) {
    // The broker's certificate must verify and be issued for 127.0.0.1.
    m.ws.next_layer().set_verify_mode(ssl::verify_peer);
    m.ws.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    auto [tec] = co_await m.ws.next_layer().async_handshake(ssl::stream_base::client, kTok);
    if (tec) co_return;
  }
  // The WebSocket handshake asks for /agent on host 127.0.0.1.
  auto [hec] = co_await m.ws.async_handshake("127.0.0.1", "/agent", kTok);
  if (hec) co_return;
  m.ws.text(true);
  // The hello names the benchmark's model, which brokerTalk checks for.
  std::string hello =
      R"({"t":"hello","protocol":1,"token":"bench-token","agent_id":"l1","agent_version":"0","capabilities":{"models":["llama3.1:8b"],"gpu":"unknown","vram_mb":0,"max_concurrency":1}})"
      "\n";
  co_await m.ws.async_write(asio::buffer(hello), kTok);
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await m.ws.async_read(buf, kTok);
    // A read error, the broker closing included, ends the loop.
    if (ec) co_return;
    const std::string msg = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    // Only request messages are handled; the welcome and anything else are skipped.
    if (!msg.starts_with(R"({"t":"req")")) continue;
    std::string id(stringAfter(msg, R"("id":")"));
    auto p = msg.find(R"("payload":)");
    // The payload runs from after "payload": (10 characters) up to the last }, which closes the
    // request, so the payload keeps its own braces.
    auto e = msg.find_last_of('}');
    // Requests without a usable payload are skipped, with no reply.
    if (p == msg.npos || e == msg.npos || e <= p + 10) continue;
    std::string payload = msg.substr(p + 10, e - p - 10);
    auto task = miniRequest(m, std::move(id), std::move(payload));
    // Each request runs on its own, so streams proceed concurrently on the one thread.
    asio::co_spawn(m.ws.get_executor(), std::move(task), asio::detached);
  }
}

int runMiniRelay(const std::string& url) {
  // ws://127.0.0.1:PORT/agent or wss://...
  auto colon = url.rfind(':');
  auto slash = url.find('/', colon);
  const auto port = static_cast<unsigned short>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
  // One thread serves the broker session and every request.
  asio::io_context ioc(1);
  if (url.starts_with("wss:")) {
    ssl::context tls(ssl::context::tls_client);
    // The default paths include a file named by SSL_CERT_FILE, which runOne sets for TLS runs.
    tls.set_default_verify_paths();
    MiniRelay<websocket::stream<beast::ssl_stream<tcp::socket>>> m(ioc, tls);
    asio::co_spawn(ioc, miniMain(m, port), asio::detached);
    // Returns when the broker connection has ended and every request coroutine has finished.
    ioc.run();
    return 0;
  }
  MiniRelay<websocket::stream<tcp::socket>> m(ioc);
  asio::co_spawn(ioc, miniMain(m, port), asio::detached);
  ioc.run();
  return 0;
}

void usage() {
  std::fprintf(
      stderr,
      "usage: relay_bench [options]\n"
      "  --targets LIST       of L0,L1,A,node,py (default L0,L1,A)\n"
      "  --scenarios LIST     of sat-1,sat-N,paced,stress,idle,slow (default all)\n"
      "  --runs N             repetitions of each run; the summary shows medians (default 1)\n"
      "  --full               the sizes of the full benchmark: 1 x 1,000,000 and 8 x 125,000 lines,\n"
      "                       paced 60 s, stress 30 s, idle 60 s\n"
      "  --streams N --lines1 N --lines-n N --rate TOKENS_PER_S --paced-seconds S\n"
      "  --stress-rate TOKENS_PER_S --stress-seconds S --idle-seconds S --pause-seconds S\n"
      "  --tls-dir DIR        also run over wss:// with DIR/cert.pem and DIR/key.pem\n"
      "  --peers DIR          where node/relay.js and python/relay.py are (default bench/peers)\n"
      "  --agent PATH --log FILE --limit S (per run) --out FILE (Markdown summary) --mappings\n");
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::size_t p = 0;
  // Runs once more past the last comma so the last item is taken; empty items are dropped, e.g.
  // "L0,,A" gives L0 and A.
  while (p <= s.size()) {
    auto c = s.find(',', p);
    if (c == s.npos) c = s.size();
    if (c > p) out.push_back(s.substr(p, c - p));
    p = c + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // L1 mode is checked first, so the spawned minimal relay does none of the bench's set-up.
  if (argc == 3 && std::string_view(argv[1]) == "--l1") return runMiniRelay(argv[2]);
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  char self[4096];
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink does not terminate the text, so its returned length is used.
  if (n > 0) o.self.assign(self, static_cast<std::size_t>(n));
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      // An option missing its value prints the usage and exits with 2.
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--agent") {
      o.agent = value();
    } else if (a == "--peers") {
      o.peers = value();
    } else if (a == "--targets") {
      o.targets = value();
    } else if (a == "--scenarios") {
      o.scenarios = value();
    } else if (a == "--runs") {
      // At least one run; 0 or a negative count becomes 1.
      o.runs = std::max(1, std::stoi(value()));
    } else if (a == "--full") {
      // --full sets sizes only; options after it still override them, since arguments apply in
      // order.
      o.lines1 = 1'000'000;
      o.linesN = 125'000;
      o.pacedSeconds = 60;
      o.stressSeconds = 30;
      o.idleSeconds = 60;
    } else if (a == "--streams") {
      o.streams = std::stoi(value());
    } else if (a == "--lines1") {
      o.lines1 = std::stoll(value());
    } else if (a == "--lines-n") {
      o.linesN = std::stoll(value());
    } else if (a == "--rate") {
      o.rate = std::stod(value());
    } else if (a == "--paced-seconds") {
      o.pacedSeconds = std::stod(value());
    } else if (a == "--stress-rate") {
      o.stressRate = std::stod(value());
    } else if (a == "--stress-seconds") {
      o.stressSeconds = std::stod(value());
    } else if (a == "--idle-seconds") {
      o.idleSeconds = std::stod(value());
    } else if (a == "--pause-seconds") {
      o.pauseSeconds = std::stod(value());
    } else if (a == "--limit") {
      o.limitSeconds = std::stod(value());
    } else if (a == "--tls-dir") {
      o.tlsDir = value();
    } else if (a == "--out") {
      o.out = value();
    } else if (a == "--mappings") {
      gShowMappings = true;
    } else if (a == "--log") {
      o.log = value();
    } else {
      usage();
      return 2;
    }
  }
  // Pages of a freshly linked executable stay dirty in the page cache until written back, and smaps counts
  // them as the process's Private_Dirty: write them back first.
  for (const std::string& path : {o.agent, o.self}) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  // The agent must be executable even when A is not among the targets.
  if (::access(o.agent.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "relay_bench: no executable agent at %s\n", o.agent.c_str());
    return 2;
  }

  asio::io_context ioc(1);
  tcp::acceptor model(ioc);
  error_code ec;
  // F needs this fixed port, so any failure to open, bind or listen stops the bench.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), kModelPort);
  model.open(at.protocol(), ec);
  if (!ec) model.bind(at, ec);
  if (!ec) model.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "relay_bench: cannot listen on 127.0.0.1:%u (%s); is a model server running?\n",
                 kModelPort, ec.message().c_str());
    return 2;
  }
  // F serves on the same single-threaded context as B and the run loop.
  asio::co_spawn(ioc, modelAccept(model), asio::detached);

  std::optional<ssl::context> tls;
  if (!o.tlsDir.empty()) {
    tls.emplace(ssl::context::tls_server);
    tls->use_certificate_chain_file(o.tlsDir + "/cert.pem");
    tls->use_private_key_file(o.tlsDir + "/key.pem", ssl::context::pem);
  }

  // The sat-N scenario is named after the stream count, e.g. sat-8.
  const std::string satN = "sat-" + std::to_string(o.streams);
  std::vector<Scenario> scenarios;
  for (const auto& name : splitList(o.scenarios)) {
    if (name == "sat-1") scenarios.push_back({"sat-1", 1, o.lines1});
    if (name == "sat-N") scenarios.push_back({satN, o.streams, o.linesN});
    // Lines per stream are rate times seconds; e.g. 150 tokens/s for 10 s give 1500 lines.
    if (name == "paced")
      scenarios.push_back({"paced", o.streams, static_cast<std::int64_t>(o.rate * o.pacedSeconds), o.rate});
    // The same rule, e.g. 2500 tokens/s for 5 s give 12500 lines per stream.
    if (name == "stress")
      scenarios.push_back(
          {"stress", o.streams, static_cast<std::int64_t>(o.stressRate * o.stressSeconds), o.stressRate});
    // Idle has no streams, lines or rate, only the idle time.
    if (name == "idle") scenarios.push_back({"idle", 0, 0, 0, o.idleSeconds});
    // Slow uses sat-N's line count unpaced, with a pause halfway.
    if (name == "slow") scenarios.push_back({"slow", o.streams, o.linesN, 0, 0, o.pauseSeconds});
  }
  std::vector<Target> targets;
  for (const auto& name : splitList(o.targets)) {
    if (name == "L0") targets.push_back(Target::l0);
    if (name == "L1") targets.push_back(Target::l1);
    if (name == "A") targets.push_back(Target::agent);
    if (name == "node") targets.push_back(Target::node);
    if (name == "py") targets.push_back(Target::python);
  }

  char sample[512];
  const std::string machine = machineLine();
  // The sample line's size comes from formatLine with seq and stamp 0; every line of a run has
  // that size.
  std::printf("relay_bench: %s\nagent %s; lines ~%zu B, done line %zu B; latency = receive - stamp\n",
              machine.c_str(), o.agent.c_str(), formatLine(sample, sizeof sample, 0, 0), doneLine(0).size());
  printHeader();
  std::vector<Result> all;
  bool allOk = true;
  // A plain ws pass first, then wss when a TLS directory was given; targets alternate within each
  // repetition.
  for (const bool overTls : {false, true}) {
    if (overTls && !tls) continue;
    for (const auto& sc : scenarios) {
      for (int rep = 0; rep < o.runs; ++rep) {
        for (Target t : targets) {
          // L0 has no relay: no transport, no idle session, no broker to pause.
          if (t == Target::l0 && (overTls || sc.idleSeconds > 0 || sc.pauseSeconds > 0)) continue;
          Result r = runOne(ioc, o, t, sc, overTls ? &*tls : nullptr);
          // Any incomplete run makes the exit code 1.
          allOk = allOk && r.complete;
          printResult(r);
          all.push_back(std::move(r));
        }
      }
    }
  }
  std::printf(
      "columns: latency is receive time minus F's stamp; cpu_s = relay user+system time during the run; "
      "us/chk "
      "= cpu per chunk;\n  idlePD = Private_Dirty KiB after the welcome; peakPD = highest sampled every 50 "
      "ms; "
      "endPD = at the end; pkRSS = VmHWM KiB;\n  nodly = connected TCP sockets with TCP_NODELAY / all, "
      "halfway through; thr = threads\n\n");
  const std::string md = summarize(all, o);
  std::printf("%s", md.c_str());
  if (!o.out.empty()) {
    // The file gets the machine and the settings before the same tables.
    std::ofstream out(o.out);
    out << "# Relay benchmark results\n\nMachine: " << machine << "\n\nSettings: " << o.runs
        << " run(s) each; sat-1 " << o.lines1 << " lines; sat-N " << o.streams << " x " << o.linesN
        << " lines; paced " << o.streams << " x " << o.rate << " tokens/s for " << o.pacedSeconds
        << " s; stress " << o.streams << " x " << o.stressRate << " tokens/s for " << o.stressSeconds
        << " s; idle " << o.idleSeconds << " s; slow broker: " << o.streams << " x " << o.linesN
        << " lines, paused " << o.pauseSeconds << " s halfway.\n\n"
        << md;
  }
  return allOk ? 0 : 1;
}
