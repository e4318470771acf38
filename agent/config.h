#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "net/context.h"

typedef struct x509_store_st X509_STORE;

namespace boost::asio::ssl {
class context;
}

namespace halvex::agent {

// The two hooks through which the access-token manager acts on the connection loop.
class TokenHooks {
 public:
  virtual ~TokenHooks() = default;
  // Makes sure Config::Token() holds an access token worth presenting.
  virtual boost::asio::awaitable<Status> Access(net::ContextPtr ctx) = 0;
  // Exchanges for a new access token now (after the broker refused the current one).
  virtual boost::asio::awaitable<Status> Refresh(net::ContextPtr ctx) = 0;
};

// The settings of the broker dial: a fresh TLS client context per session, so nothing is reused.
struct BrokerClient {
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// The process configuration, created once and shared by pointer.
struct Config {
  std::string BrokerURL;
  std::string AgentID;
  std::string GPUName;
  std::int64_t VRAMMb = 0;
  std::int64_t MaxConcurrency = 1;
  std::shared_ptr<X509_STORE> RootCAs;  // null when the system roots could not be loaded
  TokenHooks* TokenMgr = nullptr;

  std::string Token() const;
  void SetToken(std::string token);

  // TLS 1.3 at least, RootCAs (or OpenSSL's defaults) as trust roots, peer verification on.
  BrokerClient httpClient() const;

 private:
  mutable std::shared_mutex mu;
  std::string accessToken;
};

// The variable's value, or def when it is unset or empty.
std::string envOr(const char* key, const std::string& def);

std::unique_ptr<Config> loadConfig();

}  // namespace halvex::agent
