#include "agent/tunnel.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/notify.h"
#include "base/build_info.h"
#include "base/log.h"

namespace halvex::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The request deadline: the product as a wrapped 64-bit count, the default when that is not positive.
std::chrono::nanoseconds requestTimeout(std::int64_t ms, std::chrono::nanoseconds fallback) {
  const std::int64_t ns = msToNs(ms);
  return ns <= 0 ? fallback : std::chrono::nanoseconds(ns);
}

// The heartbeat interval: the default for a non-positive setting, and also for one that wraps to zero
// or below, which would otherwise make a ticker that never waits.
std::chrono::nanoseconds heartbeatInterval(std::int64_t ms, std::chrono::nanoseconds fallback) {
  const std::int64_t ns = msToNs(ms);
  return ms <= 0 || ns <= 0 ? fallback : std::chrono::nanoseconds(ns);
}

// Ends the session on every way out: cancels its context (heartbeat, requests) and drops the
// connection without a close frame.
struct Teardown {
  net::ContextPtr session;
  std::shared_ptr<net::WsConn> conn;
  ~Teardown() {
    session->Cancel();
    conn->CloseNow();
  }
};

}  // namespace

std::int64_t msToNs(std::int64_t ms) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(ms) * 1000000ull);
}

tunnel::tunnel(Config* c, ollamaClient* o, std::shared_ptr<net::WsConn> cn, const net::Timing& t,
               asio::any_io_executor ex)
    : cfg(c), ollama(o), conn(std::move(cn)), timing(t), writeWatch_(std::move(ex)) {}

asio::awaitable<Status> tunnel::write(net::ContextPtr ctx, std::string msg, bool more) {
  co_await writeMu.Lock();
  Status st = co_await writeLocked(ctx, &msg, more);
  writeMu.Unlock();
  co_return st;
}

asio::awaitable<void> tunnel::flush(net::ContextPtr ctx) {
  co_await writeMu.Lock();
  (void)co_await writeLocked(ctx, nullptr, false);
  writeMu.Unlock();
}

asio::awaitable<Status> tunnel::writeLocked(net::ContextPtr ctx, const std::string* msg, bool more) {
  if (writeExpired_) co_return Error("write: context deadline exceeded");
  writeDeadline_ = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(timing.writeLimit);
  if (!watching_) watchWrite();
  // A message is held back while the next writer is already waiting for the lock or the caller has
  // another at once: the last of a run sends them all in one go.
  Status st;
  if (msg) {
    bool hold = more || writeMu.HasWaiters();
    if (!hold && yieldSkips_ > 0) {
      --yieldSkips_;
    } else if (!hold) {
      // One turn of the event loop first: other requests whose lines arrived in the same wake-up then
      // queue behind this lock, and their frames leave with this one in a single write. Nothing that is
      // not already runnable is waited for. A turn that found nobody is not tried again for a while:
      // under a light load lines come one at a time, and each turn costs a poll of the event loop.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      hold = writeMu.HasWaiters();
      if (!hold) yieldSkips_ = kYieldSkipsAfterMiss;
    }
    st = co_await conn->Write(ctx, *msg, hold);
  } else {
    st = co_await conn->Flush(ctx);
  }
  writeDeadline_ = {};
  if (!st && writeExpired_) st = Error("write: context deadline exceeded");
  co_return st;
}

// Sleeps until the deadline of the write in progress, then again for whichever write holds the lock by
// then; a write still running at its deadline leaves the stream unusable, so the connection is closed.
void tunnel::watchWrite() {
  watching_ = true;
  writeWatch_.expires_at(writeDeadline_);
  writeWatch_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto t = weak.lock();
    if (!t) return;
    t->watching_ = false;
    if (ec || t->writeDeadline_ == std::chrono::steady_clock::time_point{}) return;
    if (std::chrono::steady_clock::now() >= t->writeDeadline_) {
      t->writeExpired_ = true;
      t->conn->CloseNow();
      return;
    }
    t->watchWrite();
  });
}

asio::awaitable<Error> tunnel::readLoop(net::ContextPtr ctx) {
  for (;;) {
    auto msg = co_await conn->Read(ctx);
    if (!msg) co_return msg.error();
    auto env = proto::DecodeEnvelope(*msg);
    if (!env) continue;
    if (env->T == "req") {
      auto req = proto::DecodeReq(*msg);
      if (!req) continue;
      co_await dispatch(ctx, std::move(*req));
    } else if (env->T == "ping") {
      std::string pong = proto::Encode(proto::Envelope{"pong", ""});
      (void)co_await write(ctx, std::move(pong));
    } else if (env->T == "cancel") {
      cancel(env->ID);
    }
  }
}

asio::awaitable<void> tunnel::heartbeat(net::ContextPtr ctx) {
  const auto interval = heartbeatInterval(welcome.HeartbeatMs, timing.heartbeatDefault);
  const std::string ping = proto::Encode(proto::Envelope{"ping", ""});
  while (co_await net::Sleep(ctx, interval)) {
    std::string msg = ping;
    auto st = co_await write(ctx, std::move(msg));
    if (!st) co_return;
  }
}

asio::awaitable<void> tunnel::dispatch(net::ContextPtr ctx, proto::Req req) {
  if (!sem->TryTake()) {
    std::string refusal =
        proto::Encode(proto::Err{"err", req.ID, std::string(proto::kOverloaded), "gpu busy"});
    (void)co_await write(ctx, std::move(refusal));
    co_return;
  }
  notify::Slots(this, sem->Used(), sem->Capacity());
  const auto timeout = requestTimeout(welcome.ReqTimeoutMs, timing.requestDefault);
  auto reqCtx = ctx->WithTimeout(timeout);
  {
    std::lock_guard lock(mu);
    inflight[req.ID] = reqCtx;
  }
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto task = requestTask(std::move(self), ctx, std::move(reqCtx), std::move(req));
  asio::co_spawn(ex, std::move(task), asio::detached);
}

void tunnel::cancel(const std::string& id) {
  std::lock_guard lock(mu);
  if (auto it = inflight.find(id); it != inflight.end()) it->second->Cancel();
}

asio::awaitable<void> tunnel::writeChunk(net::ContextPtr ctx, std::string id, std::string line, bool more) {
  std::string msg;
  msg.reserve(line.size() + id.size() + 40);
  // A line that is not valid JSON cannot be framed; it is skipped and the relay goes on. Chunks held back
  // for it are sent now.
  if (!proto::Append(msg, proto::Chunk{"chunk", std::move(id), std::move(line)})) {
    if (!more) co_await flush(ctx);
    co_return;
  }
  (void)co_await write(ctx, std::move(msg), more);
}

asio::awaitable<void> tunnel::requestTask(std::shared_ptr<tunnel> self, net::ContextPtr sessionCtx,
                                          net::ContextPtr reqCtx, proto::Req req) {
  // The completion step runs however the task ends: release the deadline, forget the id, free the slot.
  struct Completion {
    tunnel& t;
    net::ContextPtr reqCtx;
    std::string id;
    ~Completion() {
      reqCtx->Cancel();
      {
        std::lock_guard lock(t.mu);
        t.inflight.erase(id);
      }
      t.sem->Give();
      notify::Slots(&t, t.sem->Used(), t.sem->Capacity());
    }
  } completion{*self, reqCtx, req.ID};

  tunnel* t = self.get();
  const std::string id = req.ID;
  ollamaClient::ChunkFn onChunk = [t, sessionCtx, id](std::string line, bool more) {
    return t->writeChunk(sessionCtx, id, std::move(line), more);
  };
  auto res = co_await t->ollama->run(reqCtx, std::move(onChunk), req);

  std::string final;
  if (res.err) {
    const std::string code = res.code.empty() ? std::string(proto::kOllamaError) : res.code;
    final = proto::Encode(proto::Err{"err", id, code, res.err->text});
  } else {
    final = proto::Encode(proto::End{"end", id, res.usage});
  }
  (void)co_await t->write(sessionCtx, std::move(final));
}

asio::awaitable<Error> serveOnce(net::ContextPtr root, Config& cfg, ollamaClient& ollama,
                                 const net::Timing& timing) {
  auto ex = co_await asio::this_coro::executor;
  auto dialCtx = root->WithTimeout(timing.dialLimit);
  net::DialOptions opts;
  opts.tls = cfg.httpClient().tls;
  opts.closeWait = timing.closeWait;
  std::string url = cfg.BrokerURL;
  auto dialed = co_await net::DialWebSocket(dialCtx, std::move(url), std::move(opts));
  if (!dialed) {
    dialCtx->Cancel();
    co_return dialed.error();
  }
  std::shared_ptr<net::WsConn> conn = std::move(*dialed);

  auto session = root->Child();
  Teardown teardown{session, conn};

  if (cfg.TokenMgr != nullptr) {
    auto st = co_await cfg.TokenMgr->Access(session);
    if (!st) co_return st.error();
  }

  ollama.listLimit = timing.listModelsLimit;
  auto models = co_await ollama.listModels(root);
  proto::Hello hello;
  if (models) {
    hello.Capabilities.Models = std::move(*models);
    ollama.setModels(toSet(*hello.Capabilities.Models));
  } else {
    log::Line("warning: could not list local models: " + models.error().text);
    ollama.setModels(toSet({}));
  }

  auto t = std::make_shared<tunnel>(&cfg, &ollama, conn, timing, ex);

  hello.Token = cfg.Token();
  hello.AgentID = cfg.AgentID;
  hello.AgentVersion = build::kVersion;
  hello.Capabilities.GPU = cfg.GPUName;
  hello.Capabilities.VRAMMb = cfg.VRAMMb;
  hello.Capabilities.MaxConcurrency = cfg.MaxConcurrency;
  std::string helloMsg = proto::Encode(hello);
  if (auto st = co_await conn->Write(root, helloMsg); !st) co_return st.error();

  auto first = co_await conn->Read(root);
  if (!first) co_return first.error();
  auto welcome = proto::DecodeWelcome(*first);
  if (!welcome) {
    std::string reason = "failed to unmarshal JSON";
    co_await conn->CloseHandshake(1007, std::move(reason), timing.closeWait);
    co_return Error("decode welcome: " + welcome.error().text);
  }
  t->welcome = std::move(*welcome);
  if (t->welcome.MaxConcurrency <= 0) t->welcome.MaxConcurrency = 1;
  t->sem = std::make_unique<SlotSet>(t->welcome.MaxConcurrency);
  log::Line("connected: session=" + t->welcome.Session +
            " max_concurrency=" + std::to_string(t->welcome.MaxConcurrency));
  notify::Connected(t.get(), t->sem->Used(), t->sem->Capacity());

  auto beat = t->heartbeat(session);
  asio::co_spawn(ex, std::move(beat), asio::detached);
  co_return co_await t->readLoop(session);
}

asio::awaitable<void> runForever(net::ContextPtr root, Config& cfg, ollamaClient& ollama,
                                 net::Timing timing) {
  auto delay = timing.backoffInitial;
  for (;;) {
    if (root->Done()) co_return;
    Error err = co_await serveOnce(root, cfg, ollama, timing);
    log::Line("tunnel closed: " + err.text);
    if (cfg.TokenMgr != nullptr && err.closeStatus == 4401) {
      auto st = co_await cfg.TokenMgr->Refresh(root);
      if (!st) log::Line("token refresh failed: " + st.error().text);
    }
    notify::Reconnecting(delay, err.text);
    if (!co_await net::Sleep(root, delay)) co_return;
    delay = std::min(delay * 2, timing.backoffMax);
  }
}

}  // namespace halvex::agent
