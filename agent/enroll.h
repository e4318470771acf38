#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "agent/config.h"
#include "base/error.h"
#include "json/json.h"
#include "net/async_mutex.h"
#include "net/context.h"
#include "net/http_client.h"

namespace halvex::agent {

class SecretStore;

// A record an auth service answer is decoded into. Decoding is lenient: a member of the wrong type only
// leaves its field empty.
class AnswerRecord {
 public:
  virtual ~AnswerRecord() = default;
  virtual void Decode(const json::Value& v) = 0;
};

// The answer to /enroll/start.
struct StartRecord final : AnswerRecord {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::int64_t Interval = 0;
  void Decode(const json::Value& v) override;
};

// The answer to /enroll/poll.
struct PollRecord final : AnswerRecord {
  std::string RefreshToken;
  void Decode(const json::Value& v) override;
};

// The answer to /token.
struct TokenRecord final : AnswerRecord {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
  void Decode(const json::Value& v) override;
};

// Knobs of the auth client; the executable uses the defaults, tests shorten them.
struct AuthSettings {
  std::chrono::nanoseconds requestLimit = std::chrono::seconds(15);  // each request, whole answer included
  std::chrono::nanoseconds intervalUnit = std::chrono::seconds(1);   // what one "interval" second lasts
  std::ostream* promptOut = nullptr;                                 // the enrollment prompt; null: stdout
};

// The client of the auth service: device enrollment and the token exchange.
class authClient {
 public:
  authClient(std::string base, AuthSettings settings);

  // POSTs body as compact JSON to base + path and decodes the answer into result (when given).
  // The status comes back as received; an error (status 0) only when no answer head arrived.
  [[nodiscard]] boost::asio::awaitable<Result<int>> postJSON(net::ContextPtr ctx, std::string path,
                                                             std::map<std::string, std::string> body,
                                                             AnswerRecord* result);

  // One whole device enrollment; the refresh token it yields goes into store. Prints the prompt for the
  // operator and polls until the service hands the token over, the poll fails, or ctx ends.
  [[nodiscard]] boost::asio::awaitable<Status> Enroll(net::ContextPtr ctx, std::string agentID,
                                                      SecretStore& store);

  // Zero: the interval the service gives applies.
  std::chrono::nanoseconds pollInterval{0};

 private:
  std::string base_;
  net::HttpClient http_;
  AuthSettings settings_;
};

std::shared_ptr<authClient> newAuthClient(std::string base, AuthSettings settings = {});

// The -enroll command: returns the process exit status.
int runEnroll();

class tokenManager;

// The token-manager mode of the agent's start-up: opens the secret store, creates the auth client and the
// token manager (which becomes cfg->TokenMgr), and enrolls with root when no refresh token is stored.
// An error is a failed enrollment. The manager must outlive every use of cfg->TokenMgr.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<tokenManager>>> StartTokenManager(
    net::ContextPtr root, Config* cfg);

// Keeps an access token in Config: exchanges the stored refresh token at the auth service when the
// current one is missing or close to its expiry, and saves every replacement refresh token.
class tokenManager final : public TokenHooks {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A token is fresh while more than this much of its lifetime is left.
  static constexpr std::chrono::seconds kMargin{120};

  tokenManager(std::shared_ptr<authClient> auth, std::shared_ptr<SecretStore> store, Config* cfg,
               Clock now = nullptr);

  // Ensures Config::Token() is fresh, exchanging when it is not. The lock spans the test and the
  // exchange, so callers arriving during an exchange find its token fresh instead of exchanging again.
  boost::asio::awaitable<Status> Access(net::ContextPtr ctx) override;
  // Exchanges now; on failure Config and the expiry are unchanged. The new token is in Config::Token().
  boost::asio::awaitable<Status> Refresh(net::ContextPtr ctx) override;

 private:
  bool fresh() const;
  boost::asio::awaitable<Status> exchange(net::ContextPtr ctx);

  std::shared_ptr<authClient> auth;
  std::shared_ptr<SecretStore> store;
  Config* cfg;
  net::AsyncMutex mu;
  std::optional<std::chrono::steady_clock::time_point> expiry;
  Clock now_;
};

std::shared_ptr<tokenManager> newTokenManager(std::shared_ptr<authClient> auth,
                                              std::shared_ptr<SecretStore> store, Config* cfg);

}  // namespace halvex::agent
