#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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
  // after the returned awaitable completes.
  using ChunkFn = std::function<boost::asio::awaitable<void>(std::string line)>;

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

  // Runs one request; see the error codes of proto.
  boost::asio::awaitable<RunResult> run(net::ContextPtr reqCtx, ChunkFn onChunk, const proto::Req& req);

  // Tests shorten the listing bound.
  std::chrono::nanoseconds listLimit = std::chrono::seconds(5);

 private:
  boost::asio::any_io_executor ex_;
  std::string host_;
  std::uint16_t port_;
  std::shared_ptr<const ModelSet> models_;  // accessed with std::atomic_load/atomic_store
};

}  // namespace halvex::agent
