#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agent/config.h"
#include "agent/ollama.h"
#include "base/error.h"
#include "net/async_mutex.h"
#include "net/context.h"
#include "net/timing.h"
#include "net/websocket.h"
#include "proto/frames.h"

namespace halvex::agent {

// A counting set of request slots; taking one never waits.
class SlotSet {
 public:
  explicit SlotSet(std::int64_t capacity) : capacity_(capacity) {}
  bool TryTake() {
    if (used_ >= capacity_) return false;
    ++used_;
    return true;
  }
  void Give() { --used_; }
  std::int64_t Used() const { return used_; }
  std::int64_t Capacity() const { return capacity_; }

 private:
  std::int64_t capacity_;
  std::int64_t used_ = 0;
};

// One live broker session. Request tasks hold it by shared_ptr, so it outlives the session while
// they finish.
class tunnel : public std::enable_shared_from_this<tunnel> {
 public:
  tunnel(Config* cfg, ollamaClient* ollama, std::shared_ptr<net::WsConn> conn, const net::Timing& timing,
         boost::asio::any_io_executor ex);

  Config* cfg;
  ollamaClient* ollama;
  std::shared_ptr<net::WsConn> conn;
  net::AsyncMutex writeMu;
  std::mutex mu;  // guards inflight
  std::unordered_map<std::string, net::ContextPtr> inflight;
  std::unique_ptr<SlotSet> sem;
  proto::Welcome welcome;
  net::Timing timing;

  // Returns the error that ended reading.
  boost::asio::awaitable<Error> readLoop(net::ContextPtr ctx);
  boost::asio::awaitable<void> heartbeat(net::ContextPtr ctx);
  // Writes one encoded message under the write lock, within the write limit counted from holding it.
  // With `more`, the caller writes (or flushes) again at once and the message may wait for that.
  boost::asio::awaitable<Status> write(net::ContextPtr ctx, std::string msg, bool more = false);
  // Sends what writes with `more` held back.
  boost::asio::awaitable<void> flush(net::ContextPtr ctx);
  boost::asio::awaitable<void> dispatch(net::ContextPtr ctx, proto::Req req);
  void cancel(const std::string& id);

 private:
  boost::asio::awaitable<void> writeChunk(net::ContextPtr ctx, std::string id, std::string line, bool more);
  // The write itself, with the lock held; no message means a flush.
  boost::asio::awaitable<Status> writeLocked(net::ContextPtr ctx, const std::string* msg, bool more);
  void watchWrite();

  // One timer watches the write limit for every write: a timer per write costs more than the write.
  std::chrono::steady_clock::time_point writeDeadline_{};  // of the write in progress; zero when none
  bool writeExpired_ = false;
  bool watching_ = false;
  // Writes left that send without first giving other requests a turn (see writeLocked).
  int yieldSkips_ = 0;
  static constexpr int kYieldSkipsAfterMiss = 8;
  boost::asio::steady_timer writeWatch_;
  static boost::asio::awaitable<void> requestTask(std::shared_ptr<tunnel> self, net::ContextPtr sessionCtx,
                                                  net::ContextPtr reqCtx, proto::Req req);
};

// Milliseconds from a peer as nanoseconds with two's-complement wrap-around (never undefined).
std::int64_t msToNs(std::int64_t ms);

// Runs one session from dial to teardown; the error says why it ended.
boost::asio::awaitable<Error> serveOnce(net::ContextPtr root, Config& cfg, ollamaClient& ollama,
                                        const net::Timing& timing);

// Runs sessions one after another with back-off until root ends.
boost::asio::awaitable<void> runForever(net::ContextPtr root, Config& cfg, ollamaClient& ollama,
                                        net::Timing timing = {});

}  // namespace halvex::agent
