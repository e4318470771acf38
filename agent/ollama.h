#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "net/context.h"
#include "proto/frames.h"

namespace halvex::agent {

// The program-wide Ollama endpoint; only tests construct a client for another port.
inline constexpr const char* kOllamaHost = "127.0.0.1";
inline constexpr std::uint16_t kOllamaPort = 11434;

using ModelSet = std::unordered_set<std::string>;

// Each model name once.
std::shared_ptr<const ModelSet> toSet(const std::vector<std::string>& names);

// The value of the payload's string member `model`; empty when it cannot be read.
std::string modelName(std::string_view payload);

// The one client of the local Ollama server, shared by every session and request task.
class ollamaClient {
 public:
  // Called with each non-blank response line (a copy, exactly as read); the next line is read only
  // after the returned awaitable completes. `more` says the next call follows at once: another line is
  // already at hand, or the answer is read whole and run returns next.
  using ChunkFn = std::function<boost::asio::awaitable<void>(std::string line, bool more)>;

  struct RunResult {
    proto::Usage usage;
    std::string code;          // empty on success
    std::optional<Error> err;  // none on success
  };

  explicit ollamaClient(boost::asio::any_io_executor ex, std::string host = kOllamaHost,
                        std::uint16_t port = kOllamaPort);
  ~ollamaClient();

  // GET /api/tags, bounded by listLimit (5 s) including the body.
  boost::asio::awaitable<Result<std::vector<std::string>>> listModels(net::ContextPtr ctx);

  // Replaces the model set as a whole; readers keep the set they loaded.
  void setModels(std::shared_ptr<const ModelSet> models);
  std::shared_ptr<const ModelSet> models() const;

  // Runs one request; see the error codes of proto. `req` must stay alive until the call completes.
  boost::asio::awaitable<RunResult> run(net::ContextPtr reqCtx, ChunkFn onChunk, const proto::Req& req);

  // Tests shorten the listing bound.
  std::chrono::nanoseconds listLimit = std::chrono::seconds(5);

 private:
  boost::asio::any_io_executor ex_;
  std::string host_;
  std::uint16_t port_;
  std::shared_ptr<const ModelSet> models_;  // accessed with std::atomic_load/atomic_store
};

// The pieces of the response relay, exposed for tests and benchmarks.

// The read buffer of a streamed answer: complete lines are taken from the front while bytes are read into
// the back. It starts at kInitial bytes and doubles up to kMax; a line that does not fit with its line end
// leaves no room to read into.
class LineBuffer {
 public:
  static constexpr std::size_t kInitial = 64 * 1024;
  static constexpr std::size_t kMax = 4 * 1024 * 1024;

  // The next line ended by a line feed, without the line feed and one carriage return before it; nothing
  // when no line feed is buffered. The view is valid until the next call of Space().
  std::optional<std::string_view> Next();
  // At the end of the stream: the bytes after the last line feed as the final line (one trailing carriage
  // return dropped), or nothing when there are none.
  std::optional<std::string_view> Rest();
  // Free room at the back to read into, after moving unread bytes to the front and growing as needed;
  // empty when the buffered partial line already fills kMax.
  std::span<char> Space();
  // Marks n bytes of the last Space() as read.
  void Commit(std::size_t n) { end_ += n; }

  std::size_t Capacity() const { return cap_; }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t scanned_ = 0;  // bytes before this hold no line feed of the current line
};

// True when the line is empty or holds only ASCII white space and Unicode space characters.
bool isBlankLine(std::string_view line);

// When the line is a JSON object whose `done` is true and whose usage members all have their types, stores
// its usage (absent members as 0) and returns true; otherwise leaves `out` alone.
bool usageFromLine(std::string_view line, proto::Usage& out);

}  // namespace halvex::agent
