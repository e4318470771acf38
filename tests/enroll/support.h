#pragma once

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/secretstore.h"
#include "base/log.h"
#include "fakes/log_capture.h"
#include "fakes/secrets.h"

namespace halvex::agent::enrolltest {

namespace asio = boost::asio;

// A refresh-token store in memory that can be told to fail, and that reports each write as it happens.
class MemStore final : public SecretStore {
 public:
  explicit MemStore(std::string token = {}) : token_(std::move(token)) {}

  Result<std::string> GetRefresh() override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (!failGet_.empty()) return Error(failGet_);
    return token_;
  }
  Status SetRefresh(const std::string& token) override {
    std::lock_guard lock(mu_);
    ++writes_;
    if (onWrite_) onWrite_(token);
    if (!failSet_.empty()) return Error(failSet_);
    token_ = token;
    return {};
  }

  std::string token() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  void setToken(std::string t) {
    std::lock_guard lock(mu_);
    token_ = std::move(t);
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void failGet(std::string why) {
    std::lock_guard lock(mu_);
    failGet_ = std::move(why);
  }
  void failSet(std::string why) {
    std::lock_guard lock(mu_);
    failSet_ = std::move(why);
  }
  // Called on the pool thread inside SetRefresh, before the write lands.
  void onWrite(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(mu_);
    onWrite_ = std::move(fn);
  }

 private:
  mutable std::mutex mu_;
  std::string token_;
  int reads_ = 0;
  int writes_ = 0;
  std::string failGet_, failSet_;
  std::function<void(const std::string&)> onWrite_;
};

// Runs one task on ioc; nullopt when it did not finish within the limit.
template <class T>
std::optional<T> runTask(asio::io_context& ioc, asio::awaitable<T> task,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
    if (!e) out = std::move(v);
  });
  ioc.restart();
  ioc.run_for(limit);
  return out;
}

using fakes::LogCapture;

}  // namespace halvex::agent::enrolltest
