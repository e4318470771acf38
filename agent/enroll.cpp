#include "agent/enroll.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <csignal>
#include <iostream>
#include <limits>
#include <utility>

#include "agent/secretstore.h"
#include "base/build_info.h"
#include "base/format.h"
#include "base/log.h"
#include "net/offload.h"

namespace halvex::agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Auth answers are a few hundred bytes; a peer that streams more is not given the memory.
constexpr std::size_t kMaxAnswer = 1 << 20;

// Seconds from a peer times a unit, saturating instead of overflowing (a timer saturates on its own).
std::chrono::nanoseconds scaleSeconds(std::int64_t n, std::chrono::nanoseconds unit) {
  const std::int64_t u = std::max<std::int64_t>(unit.count(), 1);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  if (n > max / u) return std::chrono::nanoseconds(max);
  if (n < -(max / u)) return std::chrono::nanoseconds(-max);
  return std::chrono::nanoseconds(n * u);
}

std::string compactBody(const std::map<std::string, std::string>& body) {
  std::string out = "{";
  for (const auto& [key, value] : body) {
    if (out.size() > 1) out += ',';
    json::AppendString(out, key);
    out += ':';
    json::AppendString(out, value);
  }
  out += '}';
  return out;
}

}  // namespace

void StartRecord::Decode(const json::Value& v) {
  json::Fields(v, json::Fields::Mode::lenient)
      .Str("device_code", DeviceCode)
      .Str("user_code", UserCode)
      .Str("verification_uri", VerificationURI)
      .Int("interval", Interval);
}

void PollRecord::Decode(const json::Value& v) {
  json::Fields(v, json::Fields::Mode::lenient).Str("refresh_token", RefreshToken);
}

void TokenRecord::Decode(const json::Value& v) {
  json::Fields(v, json::Fields::Mode::lenient)
      .Str("access_token", AccessToken)
      .Str("refresh_token", RefreshToken)
      .Int("expires_in", ExpiresIn);
}

authClient::authClient(std::string base, AuthSettings settings)
    : base_(std::move(base)),
      http_(net::HttpOptions{settings.requestLimit, 10, true, {}}),
      settings_(settings) {}

std::shared_ptr<authClient> newAuthClient(std::string base, AuthSettings settings) {
  return std::make_shared<authClient>(std::move(base), settings);
}

asio::awaitable<Result<int>> authClient::postJSON(net::ContextPtr ctx, std::string path,
                                                  std::map<std::string, std::string> body,
                                                  AnswerRecord* result) {
  // Joined as text: a base ending in a slash keeps both slashes.
  std::string url = base_ + path;
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    co_return Error("POST " + Quote(url) + ": not a valid URL");
  }
  net::HttpRequest req{"POST", std::move(url), {{"Content-Type", "application/json"}}, compactBody(body)};

  auto text = std::make_shared<std::string>();
  net::BodySink sink;
  if (result != nullptr) {
    sink = [text](std::string_view piece) {
      if (text->size() + piece.size() > kMaxAnswer) return false;
      text->append(piece);
      return true;
    };
  } else {
    sink = [](std::string_view) { return false; };
  }
  Result<net::HttpResponse> resp = co_await http_.Do(ctx, std::move(req), std::move(sink));
  if (!resp) co_return resp.error();
  // A body cut short still yields the record when one whole JSON value had arrived.
  if (result != nullptr) {
    if (auto value = json::ParsePrefix(*text)) result->Decode(*value);
  }
  co_return static_cast<int>(resp->status);
}

asio::awaitable<Status> authClient::Enroll(net::ContextPtr ctx, std::string agentID, SecretStore& store) {
  StartRecord start;
  std::string startPath = "/enroll/start";
  std::map<std::string, std::string> startBody{{"agent_id", std::move(agentID)}};
  Result<int> started = co_await postJSON(ctx, std::move(startPath), std::move(startBody), &start);
  if (!started) co_return started.error();

  std::ostream& out = settings_.promptOut != nullptr ? *settings_.promptOut : std::cout;
  // Flushed: the operator must see the code while we wait, also when stdout is a pipe.
  out << "\n=== Link this device to your Tessoran account ===\n"
      << "  1) Open: " << start.VerificationURI << "\n"
      << "  2) Enter code: " << start.UserCode << "\n\n"
      << std::flush;

  const std::chrono::nanoseconds interval =
      pollInterval != std::chrono::nanoseconds::zero()
          ? pollInterval
          : scaleSeconds(std::max<std::int64_t>(start.Interval, 1), settings_.intervalUnit);

  for (;;) {
    if (!co_await net::Sleep(ctx, interval)) co_return ctx->Err();

    PollRecord poll;
    std::string pollPath = "/enroll/poll";
    std::map<std::string, std::string> pollBody{{"device_code", start.DeviceCode}};
    Result<int> polled = co_await postJSON(ctx, std::move(pollPath), std::move(pollBody), &poll);
    if (!polled) co_return polled.error();
    if (*polled == 202) continue;
    if (*polled != 200) co_return Error("enroll poll failed: status " + std::to_string(*polled));

    // Storing an empty token would report success while leaving the device unenrolled.
    if (poll.RefreshToken.empty()) co_return Error("enroll poll failed: no refresh token in answer");
    std::string token = std::move(poll.RefreshToken);
    Status saved = co_await SetRefreshOffLoop(store, std::move(token));
    if (!saved) co_return saved.error();
    log::Line("device enrolled");
    co_return Status{};
  }
}

namespace {

void watchSignals(asio::signal_set& signals, net::ContextPtr root) {
  signals.async_wait([&signals, root](boost::system::error_code ec, int) {
    if (ec) return;
    root->Cancel();
    watchSignals(signals, root);
  });
}

// Choosing the store may probe the keyring over D-Bus, which blocks: done on the pool.
asio::awaitable<std::shared_ptr<SecretStore>> openStore(const Config& cfg) {
  auto open = [id = cfg.AgentID, path = envOr("HX_SECRET_FILE", "/etc/halvex/secret.json")] {
    return std::shared_ptr<SecretStore>(newSecretStore(id, path));
  };
  co_return co_await net::OffLoop(std::move(open));
}

asio::awaitable<int> enrollCommand(net::ContextPtr root, Config* cfg) {
  std::shared_ptr<SecretStore> store = co_await openStore(*cfg);
  // Only the token counts: a store that cannot be read is treated as holding none.
  Result<std::string> current = co_await GetRefreshOffLoop(*store);
  if (current && !current->empty()) {
    log::Line("device already enrolled \xE2\x80\x94 nothing to do");
    co_return 0;
  }

  auto auth = newAuthClient(envOr("HX_AUTH_URL", build::kDefaultAuthURL));
  std::string agentID = cfg->AgentID;
  Status enrolled = co_await auth->Enroll(root, std::move(agentID), *store);
  if (!enrolled) {
    log::Line("enrollment failed: " + enrolled.error().text);
    co_return 1;
  }
  log::Line("enrollment complete \xE2\x80\x94 start the agent (service or manual) to connect");
  co_return 0;
}

}  // namespace

int runEnroll() {
  log::UseUTC();
  auto cfg = loadConfig();

  // Never destroyed: the loop is stopped, not drained, and a blocking-pool thread may still be handing a
  // result back to it; the process ends right after.
  static auto* const loop = new asio::io_context(1);
  asio::io_context& ioc = *loop;
  auto root = net::Context::Background(ioc.get_executor());
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  watchSignals(signals, root);

  int status = 1;
  asio::co_spawn(ioc, enrollCommand(root, cfg.get()), [&](std::exception_ptr e, int result) {
    status = e ? 1 : result;
    ioc.stop();
  });
  ioc.run();
  signals.clear();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  return status;
}

asio::awaitable<Result<std::shared_ptr<tokenManager>>> StartTokenManager(net::ContextPtr root, Config* cfg) {
  std::shared_ptr<SecretStore> store = co_await openStore(*cfg);
  auto auth = newAuthClient(envOr("HX_AUTH_URL", build::kDefaultAuthURL));
  auto tokens = newTokenManager(auth, store, cfg);
  cfg->TokenMgr = tokens.get();

  Result<std::string> current = co_await GetRefreshOffLoop(*store);
  if (!current || current->empty()) {
    log::Line("device not enrolled \xE2\x80\x94 starting enrollment");
    std::string agentID = cfg->AgentID;
    Status enrolled = co_await auth->Enroll(root, std::move(agentID), *store);
    if (!enrolled) co_return enrolled.error();
  }
  co_return tokens;
}

namespace {

class Held {
 public:
  explicit Held(net::AsyncMutex& lock) : lock_(lock) {}
  ~Held() { lock_.Unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  net::AsyncMutex& lock_;
};

// Far enough for any real lifetime, near enough that adding it to a steady clock reading cannot overflow.
constexpr std::int64_t kMaxLifetimeSeconds = 100LL * 366 * 24 * 3600;

}  // namespace

tokenManager::tokenManager(std::shared_ptr<authClient> a, std::shared_ptr<SecretStore> s, Config* c,
                           Clock now)
    : auth(std::move(a)), store(std::move(s)), cfg(c), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<tokenManager> newTokenManager(std::shared_ptr<authClient> auth,
                                              std::shared_ptr<SecretStore> store, Config* cfg) {
  return std::make_shared<tokenManager>(std::move(auth), std::move(store), cfg);
}

bool tokenManager::fresh() const {
  return expiry && !cfg->Token().empty() && *expiry - now_() > kMargin;
}

asio::awaitable<Status> tokenManager::Access(net::ContextPtr ctx) {
  if (!co_await mu.Lock(ctx)) co_return ctx->Err();
  Held held(mu);
  // The test and the exchange share one hold of the lock, so callers that find the token stale together
  // make one exchange, not one each.
  if (fresh()) co_return Status{};
  co_return co_await exchange(ctx);
}

asio::awaitable<Status> tokenManager::Refresh(net::ContextPtr ctx) {
  if (!co_await mu.Lock(ctx)) co_return ctx->Err();
  Held held(mu);
  co_return co_await exchange(ctx);
}

asio::awaitable<Status> tokenManager::exchange(net::ContextPtr ctx) {
  Result<std::string> refresh = co_await GetRefreshOffLoop(*store);
  if (!refresh) co_return refresh.error();
  if (refresh->empty()) co_return Error("not enrolled: no refresh token");

  TokenRecord answer;
  std::string path = "/token";
  std::map<std::string, std::string> body{{"refresh_token", std::move(*refresh)}};
  Result<int> status = co_await auth->postJSON(ctx, std::move(path), std::move(body), &answer);
  if (!status) co_return status.error();
  if (*status != 200 || answer.AccessToken.empty()) {
    co_return Error("token exchange failed: status " + std::to_string(*status));
  }

  // The replacement is saved before the new access token is used: the service may already have retired
  // the old refresh token.
  if (!answer.RefreshToken.empty()) {
    std::string token = std::move(answer.RefreshToken);
    Status saved = co_await SetRefreshOffLoop(*store, std::move(token));
    if (!saved) co_return saved.error();
  }
  cfg->SetToken(std::move(answer.AccessToken));
  const std::int64_t lifetime = std::clamp(answer.ExpiresIn, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  expiry = now_() + std::chrono::seconds(lifetime);
  co_return Status{};
}

}  // namespace halvex::agent
