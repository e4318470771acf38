/*
 * Reads the agent's settings from environment variables into a Config, and builds a fresh TLS
 * client context for each broker dial. The access token sits behind a reader-writer lock, so it
 * can be replaced while other code reads it. loadConfig must run first, because httpClient takes
 * its trust roots from the RootCAs it sets.
 */
#include "agent/config.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <mutex>

#include "base/build_info.h"

namespace halvex::agent {

std::string Config::Token() const {
  // A shared lock lets readers run together, and returning a copy means no caller keeps a view
  // into the string a writer may replace.
  std::shared_lock lock(mu);
  return accessToken;
}

void Config::SetToken(std::string token) {
  std::unique_lock lock(mu);
  accessToken = std::move(token);
}

BrokerClient Config::httpClient() const {
  namespace ssl = boost::asio::ssl;
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* raw = tls->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION);
  if (RootCAs) {
    // The set1 call takes its own reference, so the store is shared by every context without being
    // given away.
    SSL_CTX_set1_cert_store(raw, RootCAs.get());
  } else {
    SSL_CTX_set_default_verify_paths(raw);
  }
  tls->set_verify_mode(ssl::verify_peer);
  return BrokerClient{std::move(tls)};
}

std::string envOr(const char* key, const std::string& def) {
  const char* v = std::getenv(key);
  // An empty variable counts as unset, so a value of "" yields def.
  if (v == nullptr || *v == '\0') return def;
  return v;
}

namespace {

// The host's system trust roots (OpenSSL's default file and directory, which honour SSL_CERT_FILE and
// SSL_CERT_DIR); null when they cannot be loaded.
std::shared_ptr<X509_STORE> loadSystemRoots() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  if (X509_STORE_set_default_paths(store) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  return std::shared_ptr<X509_STORE>(store, X509_STORE_free);
}

}  // namespace

std::unique_ptr<Config> loadConfig() {
  auto cfg = std::make_unique<Config>();
  cfg->BrokerURL = envOr("HX_BROKER_URL", build::kDefaultBrokerURL);
  cfg->AgentID = envOr("HX_AGENT_ID", "00000000-0000-0000-0000-000000000000");
  cfg->GPUName = envOr("HX_GPU", "unknown");
  // An empty token here later selects enrollment and refresh instead of a static token.
  cfg->SetToken(envOr("HX_ACCESS_TOKEN", ""));
  cfg->RootCAs = loadSystemRoots();
  return cfg;
}

}  // namespace halvex::agent
