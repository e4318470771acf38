// Relay benchmark: a fake model server (F) on 127.0.0.1:11434 and a fake broker (B) on loopback drive a relay
// process and check every chunk it forwards. Targets:
//   L0  B reads F directly (the harness's own floor, no relay process);
//   L1  a minimal relay of our own (this executable with --l1): splits lines and wraps them, no JSON work;
//   A   the real halvex-agent.
// Prints throughput, per-chunk latency (receive time minus the stamp F put in the line), the relay's CPU time
// and memory. Figures only; nothing here is a pass/fail test except the byte checks of every chunk.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/async_mutex.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

constexpr unsigned short kModelPort = 11434;
constexpr std::string_view kModel = "llama3.1:8b";
constexpr std::int64_t kPromptTokens = 26;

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
constexpr std::size_t kSeqAt = kLineHead.size() + 2;  // after "s="
constexpr std::size_t kStampAt = kSeqAt + 10 + 3;     // after " t="

std::size_t formatLine(char* out, std::size_t cap, std::uint64_t seq, std::int64_t stamp) {
  const int n = std::snprintf(out, cap, "%.*ss=%010" PRIu64 " t=%019" PRId64 " token\"},\"done\":false}",
                              static_cast<int>(kLineHead.size()), kLineHead.data(), seq, stamp);
  return static_cast<std::size_t>(n);
}

// The closing line, about 330 bytes, with the usage members.
std::string doneLine(std::int64_t evalCount) {
  return std::string(R"({"model":"llama3.1:8b","created_at":"2024-05-01T10:00:01.987654321Z",)") +
         R"("message":{"role":"assistant","content":""},"done_reason":"stop","done":true,"total_duration":)" +
         std::to_string(4'000'000'000 + evalCount) + R"(,"load_duration":1334875,"prompt_eval_count":)" +
         std::to_string(kPromptTokens) + R"(,"prompt_eval_duration":342546000,"eval_count":)" +
         std::to_string(evalCount) + R"(,"eval_duration":)" + std::to_string(3'000'000'000 + evalCount) + "}";
}

std::string endMessage(std::string_view id, std::int64_t evalCount) {
  return R"({"t":"end","id":")" + std::string(id) + R"(","usage":{"prompt_tokens":)" +
         std::to_string(kPromptTokens) + R"(,"eval_tokens":)" + std::to_string(evalCount) +
         R"(,"total_duration_ns":)" + std::to_string(4'000'000'000 + evalCount) + R"(,"eval_duration_ns":)" +
         std::to_string(3'000'000'000 + evalCount) + "}}\n";
}

std::string payloadFor(std::int64_t lines, double rate) {
  return R"({"model":"llama3.1:8b","messages":[{"role":"user","content":"count for the benchmark"}],)"
         R"("stream":true,"options":{"bench_lines":)" +
         std::to_string(lines) + R"(,"bench_rate":)" + std::to_string(rate) + "}}";
}

double numberAfter(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == text.npos) return 0;
  return std::strtod(std::string(text.substr(at + key.size(), 32)).c_str(), nullptr);
}

// ---- latency histogram: exact below 64 ns, then 32 buckets per power of two (about 3 % wide) -------------

class Histogram {
 public:
  void Add(std::int64_t ns) {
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
    const int shift = 63 - __builtin_clzll(v) - 5;
    return static_cast<std::size_t>(shift) * 32 + (v >> shift);
  }
  static std::uint64_t upper(std::size_t i) {
    if (i < 64) return i;
    const std::size_t shift = i / 32 - 1;
    return ((i % 32 + 32 + 1) << shift) - 1;
  }
  std::array<std::uint64_t, 2048> counts_{};
  std::uint64_t n_ = 0, max_ = 0;
};

// ---- F: the fake model server ---------------------------------------------------------------------------

asio::awaitable<void> modelRespond(tcp::socket& sock, std::string_view body) {
  const auto lines = static_cast<std::int64_t>(numberAfter(body, R"("bench_lines":)"));
  const double rate = numberAfter(body, R"("bench_rate":)");
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nDate: Tue, 01 May 2024 10:00:00 GMT\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  auto [hec, hn] = co_await asio::async_write(sock, asio::buffer(head), kTok);
  if (hec) co_return;
  asio::steady_timer pace(sock.get_executor());
  const auto start = std::chrono::steady_clock::now();
  char chunk[512];
  for (std::int64_t i = 0; i < lines; ++i) {
    if (rate > 0) {
      pace.expires_at(
          start + std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(i) * 1e9 / rate)));
      co_await pace.async_wait(kTok);
    }
    // Size line, the line with its line feed, CRLF: one HTTP chunk per line, written at once.
    char* line = chunk + 4;
    const std::size_t len = formatLine(line, sizeof chunk - 8, static_cast<std::uint64_t>(i), nowNs());
    line[len] = '\n';
    char size[3];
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
  const std::string done = doneLine(lines) + "\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", done.size());
  std::string tail = size + done + "\r\n0\r\n\r\n";
  co_await asio::async_write(sock, asio::buffer(tail), kTok);
}

asio::awaitable<void> modelConn(tcp::socket sock) {
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, kTok);
    if (ec) co_return;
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
    if (!req.keep_alive()) co_return;
  }
}

asio::awaitable<void> modelAccept(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(kTok);
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), modelConn(std::move(sock)), asio::detached);
  }
}

// ---- reading a chunked HTTP response line by line (L0 and L1) ------------------------------------------

class ChunkedLines {
 public:
  explicit ChunkedLines(tcp::socket& s) : sock_(s) {}

  asio::awaitable<bool> Head() {
    for (;;) {
      auto end = raw_.find("\r\n\r\n");
      if (end != raw_.npos) {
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
    if (bodyPos_ > 0) {
      body_.erase(0, bodyPos_);
      bodyPos_ = 0;
      scan_ = 0;
    }
    for (;;) {
      auto nl = body_.find('\n', scan_);
      if (nl != body_.npos) {
        line = std::string_view(body_.data(), nl);
        bodyPos_ = nl + 1;
        co_return true;
      }
      scan_ = body_.size();
      if (ended_) {
        if (body_.empty()) co_return false;
        line = body_;
        bodyPos_ = body_.size();
        co_return true;
      }
      if (!co_await decode()) co_return false;
    }
  }

 private:
  asio::awaitable<bool> fill() {
    if (rawPos_ > 0) {
      raw_.erase(0, rawPos_);
      rawPos_ = 0;
    }
    const std::size_t have = raw_.size();
    raw_.resize(have + 65536);
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(raw_.data() + have, 65536), kTok);
    raw_.resize(have + n);
    co_return !ec;
  }

  // Moves some chunk data from raw_ to body_.
  asio::awaitable<bool> decode() {
    for (;;) {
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
        auto eol = raw_.find("\r\n", rawPos_);
        if (eol != raw_.npos) {
          if (crlf_) {
            if (eol != rawPos_) co_return false;
            rawPos_ += 2;
            crlf_ = false;
            continue;
          }
          left_ = std::strtoull(raw_.c_str() + rawPos_, nullptr, 16);
          rawPos_ = eol + 2;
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
  void Fail(Stream& s, std::string why) {
    ++failures;
    if (s.failure.empty()) s.failure = why;
    if (firstFailure.empty()) firstFailure = s.id + ": " + why;
  }
};

// One delta, as the relay should have forwarded it.
void checkDelta(Stream& s, std::string_view delta, std::int64_t recv, Tally& t) {
  ++t.chunks;
  t.deltaBytes += delta.size();
  if (s.ended) return t.Fail(s, "chunk after the end");
  if (s.next < s.lines) {
    char want[512];
    if (delta.size() < kStampAt + 19) return t.Fail(s, "short chunk at " + std::to_string(s.next));
    const auto seq = std::strtoull(std::string(delta.substr(kSeqAt, 10)).c_str(), nullptr, 10);
    const auto stamp = std::strtoll(std::string(delta.substr(kStampAt, 19)).c_str(), nullptr, 10);
    if (static_cast<std::int64_t>(seq) != s.next)
      return t.Fail(s, "chunk " + std::to_string(seq) + " where " + std::to_string(s.next) + " was due");
    const std::size_t n = formatLine(want, sizeof want, seq, stamp);
    if (std::string_view(want, n) != delta) return t.Fail(s, "chunk " + std::to_string(seq) + " differs");
    t.latency.Add(recv - stamp);
  } else if (s.next == s.lines) {
    if (delta != doneLine(s.lines)) return t.Fail(s, "done line differs");
  } else {
    return t.Fail(s, "more chunks than lines");
  }
  ++s.next;
}

// One whole message from a relay.
void checkMessage(std::vector<Stream>& streams, std::string_view msg, std::int64_t recv, Tally& t) {
  t.messageBytes += msg.size();
  auto at = msg.find(R"("id":"s)");
  if (msg.starts_with(R"({"t":"ping")") || msg.starts_with(R"({"t":"pong")")) return;
  if (at == msg.npos) {
    ++t.failures;
    if (t.firstFailure.empty())
      t.firstFailure = "message without a stream id: " + std::string(msg.substr(0, 80));
    return;
  }
  const auto idx = std::strtoul(msg.data() + at + 7, nullptr, 10);
  if (idx >= streams.size()) {
    ++t.failures;
    return;
  }
  Stream& s = streams[idx];
  if (msg.starts_with(s.chunkPrefix)) {
    if (!msg.ends_with("}\n")) return t.Fail(s, "chunk message not closed by }\\n");
    checkDelta(s, msg.substr(s.chunkPrefix.size(), msg.size() - s.chunkPrefix.size() - 2), recv, t);
  } else if (msg.starts_with(R"({"t":"end")")) {
    if (s.next != s.lines + 1) t.Fail(s, "end after " + std::to_string(s.next) + " chunks");
    if (msg != endMessage(s.id, s.lines)) t.Fail(s, "end differs: " + std::string(msg));
    s.ended = true;
  } else {
    t.Fail(s, "unexpected: " + std::string(msg.substr(0, 200)));
    s.ended = true;
  }
}

// ---- process figures from /proc ---------------------------------------------------------------------------

struct ProcFigures {
  double cpuSeconds = 0;
  long threads = 0;
  long hwmKiB = 0, rssKiB = 0, privateDirtyKiB = 0;
};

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
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      auto sp = line.find_last_of(' ');
      name = line.substr(0, line.find(' ')) + " " + (sp == line.npos ? "" : line.substr(sp + 1));
    } else if (line.starts_with("Private_Dirty:")) {
      const long kib = std::strtol(line.c_str() + 14, nullptr, 10);
      if (kib > 0) rows.emplace_back(kib, name);
    }
  }
  std::sort(rows.rbegin(), rows.rend());
  std::fprintf(stderr, "Private_Dirty of %d %s:\n", pid, when);
  for (std::size_t i = 0; i < rows.size() && i < (getenv("HX_BENCH_ALL_MAPPINGS") ? 1000 : 12); ++i)
    std::fprintf(stderr, "  %6ld KiB %s\n", rows[i].first, rows[i].second.c_str());
}

ProcFigures procFigures(pid_t pid) {
  ProcFigures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (fields.size() > 17) {
      f.cpuSeconds =
          (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / tick;
      f.threads = std::strtol(fields[17].c_str(), nullptr, 10);
    }
  }
  f.hwmKiB = kibField(dir + "/status", "VmHWM:");
  f.rssKiB = kibField(dir + "/status", "VmRSS:");
  f.privateDirtyKiB = kibField(dir + "/smaps_rollup", "Private_Dirty:");
  return f;
}

// ---- running one scenario
// ----------------------------------------------------------------------------------

enum class Target { l0, l1, agent };
const char* targetName(Target t) {
  switch (t) {
    case Target::l0:
      return "L0";
    case Target::l1:
      return "L1";
    case Target::agent:
      return "A";
  }
  return "?";
}

struct Scenario {
  std::string name;
  int streams = 1;
  std::int64_t lines = 0;
  double rate = 0;  // tokens per second per stream, 0 = unlimited
};

struct Result {
  Target target = Target::l0;
  Scenario sc;
  bool complete = false;
  double seconds = 0;
  Tally tally;
  ProcFigures before, after;
  bool hasProcess = false;
  std::string note;
};

struct Run {
  explicit Run(asio::io_context& ioc) : acc(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {}
  tcp::acceptor acc;  // the broker's
  std::vector<Stream> streams;
  Tally tally;
  std::int64_t start = 0, finish = 0;
  bool done = false;
  std::size_t open = 0;
  pid_t pid = -1;
  ProcFigures before, after;
  std::string note;
};

std::vector<Stream> makeStreams(const Scenario& sc) {
  std::vector<Stream> v(static_cast<std::size_t>(sc.streams));
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i].id = "s" + std::to_string(i);
    v[i].chunkPrefix = R"({"t":"chunk","id":")" + v[i].id + R"(","delta":)";
    v[i].lines = sc.lines;
  }
  return v;
}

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
      if (line.empty()) continue;
      const std::int64_t recv = nowNs();
      checkDelta(s, line, recv, run.tally);
    }
    if (s.next != s.lines + 1) run.tally.Fail(s, "body ended after " + std::to_string(s.next) + " lines");
    s.ended = true;
  }
  if (--run.open == 0) {
    run.finish = nowNs();
    run.done = true;
  }
}

asio::awaitable<void> brokerSession(std::shared_ptr<Run> self, Scenario sc) {
  Run& run = *self;
  auto [aec, sock] = co_await run.acc.async_accept(kTok);
  if (aec) {
    run.note = "accept: " + aec.message();
    run.done = true;
    co_return;
  }
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  websocket::stream<tcp::socket> ws(std::move(sock));
  ws.read_message_max(16 * 1024 * 1024);
  auto [hec] = co_await ws.async_accept(kTok);
  beast::flat_buffer buf;
  auto [rec, rn] = co_await ws.async_read(buf, kTok);
  if (hec || rec) {
    run.note = "no hello";
    run.done = true;
    co_return;
  }
  const std::string hello = beast::buffers_to_string(buf.data());
  buf.consume(buf.size());
  if (!hello.starts_with(R"({"t":"hello")") || hello.find(kModel) == hello.npos)
    run.note = "odd hello: " + hello;
  ws.text(true);
  std::string welcome = R"({"t":"welcome","session":"bench","heartbeat_ms":600000,"max_concurrency":)" +
                        std::to_string(sc.streams) + R"(,"req_timeout_ms":600000})";
  co_await ws.async_write(asio::buffer(welcome), kTok);
  // Let the relay settle after the welcome before the idle figures.
  asio::steady_timer settle(ws.get_executor());
  settle.expires_after(std::chrono::milliseconds(300));
  co_await settle.async_wait(kTok);
  run.before = procFigures(run.pid);
  if (gShowMappings) printDirtyMappings(run.pid, "idle");

  run.start = nowNs();
  const std::string payload = payloadFor(sc.lines, sc.rate);
  for (const auto& s : run.streams) {
    std::string req =
        R"({"t":"req","id":")" + s.id + R"(","op":"chat","stream":true,"payload":)" + payload + "}";
    auto [wec, wn] = co_await ws.async_write(asio::buffer(req), kTok);
    if (wec) break;
  }
  while (run.open > 0) {
    auto [ec, n] = co_await ws.async_read(buf, kTok);
    if (ec) {
      run.note = "broker read: " + ec.message();
      break;
    }
    const std::int64_t recv = nowNs();
    const auto data = buf.cdata();
    const std::string_view msg(static_cast<const char*>(data.data()), data.size());
    checkMessage(run.streams, msg, recv, run.tally);
    if (msg.starts_with(R"({"t":"end")") || msg.starts_with(R"({"t":"err")")) --run.open;
    buf.consume(buf.size());
  }
  run.finish = nowNs();
  // Before the close: L1 exits when its broker goes away.
  run.after = procFigures(run.pid);
  if (gShowMappings) printDirtyMappings(run.pid, "after the run");
  run.done = true;
  ws.next_layer().close(ignored);
}

pid_t spawnRelay(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& log) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  FILE* out = std::fopen(log.c_str(), "a");
  if (out) ::dup2(::fileno(out), 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::perror("exec");
  ::_exit(127);
}

void stopRelay(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(20'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct Options {
  std::string agent = "build/release/agent/halvex-agent";
  std::string self;
  std::string log = "/tmp/relay_bench.log";
  int streams = 8;
  std::int64_t lines1 = 200'000;
  std::int64_t linesN = 25'000;
  double rate = 150;
  double pacedSeconds = 10;
  double limitSeconds = 120;
  bool l1 = true;
  std::vector<Target> targets;
};

Result runOne(asio::io_context& ioc, const Options& o, Target target, const Scenario& sc) {
  // Shared with the coroutines, which may outlive a run that hit the time limit.
  auto self = std::make_shared<Run>(ioc);
  Run& run = *self;
  run.streams = makeStreams(sc);
  run.open = run.streams.size();
  if (target == Target::l0) {
    run.start = nowNs();
    const std::string payload = payloadFor(sc.lines, sc.rate);
    for (std::size_t i = 0; i < run.streams.size(); ++i) {
      auto task = directStream(self, i, payload);
      asio::co_spawn(ioc, std::move(task), asio::detached);
    }
  } else {
    const std::string url = "ws://127.0.0.1:" + std::to_string(run.acc.local_endpoint().port()) + "/agent";
    if (target == Target::agent) {
      run.pid = spawnRelay({o.agent}, {"HX_ACCESS_TOKEN=bench-token", "HX_BROKER_URL=" + url}, o.log);
    } else {
      run.pid = spawnRelay({o.self, "--l1", url}, {}, o.log);
    }
    auto task = brokerSession(self, sc);
    asio::co_spawn(ioc, std::move(task), asio::detached);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.limitSeconds);
  while (!run.done && std::chrono::steady_clock::now() < deadline)
    ioc.run_one_for(std::chrono::milliseconds(100));

  Result r;
  r.target = target;
  r.sc = sc;
  r.complete = run.done && run.tally.failures == 0;
  r.seconds = static_cast<double>((run.done ? run.finish : nowNs()) - run.start) / 1e9;
  r.note = run.done ? run.note : "time limit reached";
  if (run.pid > 0) {
    r.hasProcess = true;
    r.before = run.before;
    r.after = run.done ? run.after : procFigures(run.pid);
    stopRelay(run.pid);
  }
  error_code ignored;
  run.acc.close(ignored);
  r.tally = run.tally;
  ioc.run_for(std::chrono::milliseconds(100));
  return r;
}

void printHeader() {
  std::printf("%-3s %-8s %4s %9s %6s %9s %7s %10s %8s %8s %8s %8s %8s %7s %7s %7s %8s %4s %s\n", "rel", "run",
              "str", "chunks", "secs", "chunks/s", "MB/s", "eff.tok/s", "p50us", "p99us", "p999us", "maxus",
              "cpu_s", "us/chk", "idlePD", "pkHWM", "endPD", "thr", "check");
}

void printResult(const Result& r) {
  const auto& t = r.tally;
  const double cps = r.seconds > 0 ? static_cast<double>(t.chunks) / r.seconds : 0;
  const double mbs = r.seconds > 0 ? static_cast<double>(t.deltaBytes) / r.seconds / 1e6 : 0;
  const double cpu = r.hasProcess ? r.after.cpuSeconds - r.before.cpuSeconds : 0;
  char cpuText[32] = "-", perChunk[32] = "-", idle[32] = "-", hwm[32] = "-", endPd[32] = "-", thr[16] = "-";
  if (r.hasProcess) {
    std::snprintf(cpuText, sizeof cpuText, "%.2f", cpu);
    std::snprintf(perChunk, sizeof perChunk, "%.2f",
                  t.chunks ? cpu * 1e6 / static_cast<double>(t.chunks) : 0);
    std::snprintf(idle, sizeof idle, "%ld", r.before.privateDirtyKiB);
    std::snprintf(hwm, sizeof hwm, "%ld", r.after.hwmKiB);
    std::snprintf(endPd, sizeof endPd, "%ld", r.after.privateDirtyKiB);
    std::snprintf(thr, sizeof thr, "%ld", r.after.threads);
  }
  std::string check = r.complete ? "ok" : "FAILED";
  if (!r.complete) {
    check += " (" + std::to_string(t.failures) + " faults";
    if (!t.firstFailure.empty()) check += "; first: " + t.firstFailure;
    if (!r.note.empty()) check += "; " + r.note;
    check += ")";
  }
  std::printf("%-3s %-8s %4d %9" PRIu64
              " %6.2f %9.0f %7.1f %10.0f %8.1f %8.1f %8.1f %8.1f %8s %7s %7s %7s %8s %4s %s\n",
              targetName(r.target), r.sc.name.c_str(), r.sc.streams, t.chunks, r.seconds, cps, mbs,
              cps / r.sc.streams, static_cast<double>(t.latency.Quantile(0.5)) / 1e3,
              static_cast<double>(t.latency.Quantile(0.99)) / 1e3,
              static_cast<double>(t.latency.Quantile(0.999)) / 1e3,
              static_cast<double>(t.latency.max()) / 1e3, cpuText, perChunk, idle, hwm, endPd, thr,
              check.c_str());
  std::fflush(stdout);
}

// ---- L1: the minimal relay
// ----------------------------------------------------------------------------------

struct MiniRelay {
  explicit MiniRelay(asio::io_context& ioc) : ws(ioc), writeMu(ioc.get_executor()) {}
  websocket::stream<tcp::socket> ws;
  halvex::net::AsyncMutex writeMu;
};

asio::awaitable<void> miniSend(MiniRelay& m, std::string_view text) {
  co_await m.writeMu.Lock();
  co_await m.ws.async_write(asio::buffer(text.data(), text.size()), kTok);
  m.writeMu.Unlock();
}

std::string_view numberText(std::string_view line, std::string_view key) {
  auto at = line.find(key);
  if (at == line.npos) return "0";
  auto p = at + key.size();
  auto e = p;
  while (e < line.size() && (line[e] == '-' || (line[e] >= '0' && line[e] <= '9'))) ++e;
  return e > p ? line.substr(p, e - p) : "0";
}

asio::awaitable<void> miniRequest(MiniRelay& m, std::string id, std::string payload) {
  tcp::socket sock(co_await asio::this_coro::executor);
  std::string usage = R"("prompt_tokens":0,"eval_tokens":0,"total_duration_ns":0,"eval_duration_ns":0)";
  std::string frame = R"({"t":"chunk","id":")" + id + R"(","delta":)";
  const std::size_t head = frame.size();
  bool ok = co_await postToModel(sock, payload);
  ChunkedLines body(sock);
  if (ok) ok = co_await body.Head();
  std::string_view line;
  while (ok && co_await body.Next(line)) {
    if (line.find_first_not_of(" \t\r") == line.npos) continue;
    frame.resize(head);
    frame.append(line);
    frame.append("}\n");
    co_await miniSend(m, frame);
    if (line.find(R"("done":true)") != line.npos) {
      usage = R"("prompt_tokens":)" + std::string(numberText(line, R"("prompt_eval_count":)")) +
              R"(,"eval_tokens":)" + std::string(numberText(line, R"("eval_count":)")) +
              R"(,"total_duration_ns":)" + std::string(numberText(line, R"("total_duration":)")) +
              R"(,"eval_duration_ns":)" + std::string(numberText(line, R"("eval_duration":)"));
    }
  }
  std::string last = ok ? R"({"t":"end","id":")" + id + R"(","usage":{)" + usage + "}}\n"
                        : R"({"t":"err","id":")" + id +
                              R"(","code":"ollama_error","message":"relay failed"})"
                              "\n";
  co_await miniSend(m, last);
}

std::string_view stringAfter(std::string_view msg, std::string_view key) {
  auto at = msg.find(key);
  if (at == msg.npos) return {};
  auto p = at + key.size();
  auto e = msg.find('"', p);
  return e == msg.npos ? std::string_view{} : msg.substr(p, e - p);
}

asio::awaitable<void> miniMain(MiniRelay& m, std::string port) {
  const tcp::endpoint broker(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(std::stoi(port)));
  auto [cec] = co_await m.ws.next_layer().async_connect(broker, kTok);
  if (cec) co_return;
  error_code ignored;
  m.ws.next_layer().set_option(tcp::no_delay(true), ignored);
  auto [hec] = co_await m.ws.async_handshake("127.0.0.1", "/agent", kTok);
  if (hec) co_return;
  m.ws.text(true);
  std::string hello =
      R"({"t":"hello","protocol":1,"token":"bench-token","agent_id":"l1","agent_version":"0","capabilities":{"models":["llama3.1:8b"],"gpu":"unknown","vram_mb":0,"max_concurrency":1}})"
      "\n";
  co_await m.ws.async_write(asio::buffer(hello), kTok);
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await m.ws.async_read(buf, kTok);
    if (ec) co_return;
    const std::string msg = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    if (!msg.starts_with(R"({"t":"req")")) continue;
    std::string id(stringAfter(msg, R"("id":")"));
    auto p = msg.find(R"("payload":)");
    auto e = msg.find_last_of('}');
    if (p == msg.npos || e == msg.npos || e <= p + 10) continue;
    std::string payload = msg.substr(p + 10, e - p - 10);
    auto task = miniRequest(m, std::move(id), std::move(payload));
    asio::co_spawn(m.ws.get_executor(), std::move(task), asio::detached);
  }
}

int runMiniRelay(const std::string& url) {
  // ws://127.0.0.1:PORT/agent
  auto colon = url.rfind(':');
  auto slash = url.find('/', colon);
  std::string port = url.substr(colon + 1, slash - colon - 1);
  asio::io_context ioc(1);
  MiniRelay m(ioc);
  auto task = miniMain(m, port);
  asio::co_spawn(ioc, std::move(task), asio::detached);
  ioc.run();
  return 0;
}

void usage() {
  std::fprintf(
      stderr,
      "usage: relay_bench [--agent PATH] [--streams N] [--lines1 N] [--lines-n N] [--rate TOKENS_PER_S]\n"
      "                   [--paced-seconds S] [--limit S] [--no-l1] [--log FILE]\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--l1") return runMiniRelay(argv[2]);
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  char self[4096];
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) o.self.assign(self, static_cast<std::size_t>(n));
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--agent") {
      o.agent = value();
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
    } else if (a == "--limit") {
      o.limitSeconds = std::stod(value());
    } else if (a == "--mappings") {
      gShowMappings = true;
    } else if (a == "--no-l1") {
      o.l1 = false;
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
  if (::access(o.agent.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "relay_bench: no executable agent at %s\n", o.agent.c_str());
    return 2;
  }

  asio::io_context ioc(1);
  tcp::acceptor model(ioc);
  error_code ec;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), kModelPort);
  model.open(at.protocol(), ec);
  if (!ec) model.bind(at, ec);
  if (!ec) model.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "relay_bench: cannot listen on 127.0.0.1:%u (%s); is a model server running?\n",
                 kModelPort, ec.message().c_str());
    return 2;
  }
  asio::co_spawn(ioc, modelAccept(model), asio::detached);

  const std::vector<Scenario> scenarios = {
      {"sat-1", 1, o.lines1, 0},
      {"sat-" + std::to_string(o.streams), o.streams, o.linesN, 0},
      {"paced", o.streams, static_cast<std::int64_t>(o.rate * o.pacedSeconds), o.rate},
  };
  std::vector<Target> targets = {Target::l0};
  if (o.l1) targets.push_back(Target::l1);
  targets.push_back(Target::agent);

  char sample[512];
  std::printf("relay_bench: %ld cores; agent %s; lines ~%zu B, done line %zu B; latency = receive - stamp\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), o.agent.c_str(), formatLine(sample, sizeof sample, 0, 0),
              doneLine(0).size());
  printHeader();
  bool allOk = true;
  for (const auto& sc : scenarios) {
    for (Target t : targets) {
      const Result r = runOne(ioc, o, t, sc);
      allOk = allOk && r.complete;
      printResult(r);
    }
  }
  std::printf(
      "columns: MB/s counts delta bytes; eff.tok/s = chunks/s per stream; cpu_s = relay user+system time "
      "during the "
      "run; us/chk = cpu per chunk;\n         idlePD = Private_Dirty KiB after the welcome; pkHWM = VmHWM "
      "KiB; "
      "endPD = Private_Dirty KiB at the end; thr = threads\n");
  return allOk ? 0 : 1;
}
