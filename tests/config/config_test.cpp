/*
 * Tests loadConfig's reading of the HX_ variables and the HTTP client settings it hands out. Env
 * records each variable before its first change and restores or removes it when the test ends. The
 * cases cover defaults, empty values treated as unset, unreadable certificate roots, one TLS 1.3
 * context per dial, and token reads racing token writes.
 */
#include "agent/config.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <thread>

namespace halvex::agent {
namespace {

// Sets variables for one test and restores them afterwards.
class Env {
 public:
  void set(const char* k, const char* v) {
    remember(k);
    ::setenv(k, v, 1);
  }
  void unset(const char* k) {
    remember(k);
    ::unsetenv(k);
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  void remember(const char* k) {
    // Only the first change of a name records, so the value restored is the one from before the
    // test, not one set in between.
    if (saved_.count(k)) return;
    const char* v = std::getenv(k);
    // nullopt marks a variable that did not exist, which the destructor then unsets instead of
    // setting it to empty.
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Config, DefaultsWithNothingSet) {
  Env env;
  for (const char* k : {"HX_BROKER_URL", "HX_AGENT_ID", "HX_GPU", "HX_ACCESS_TOKEN"}) env.unset(k);
  auto cfg = loadConfig();
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(cfg->BrokerURL.rfind("wss://", 0), 0u);
  EXPECT_EQ(cfg->BrokerURL.substr(cfg->BrokerURL.size() - 6), "/agent");
  EXPECT_EQ(cfg->AgentID, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(cfg->GPUName, "unknown");
  EXPECT_EQ(cfg->VRAMMb, 0);
  EXPECT_EQ(cfg->MaxConcurrency, 1);
  EXPECT_EQ(cfg->Token(), "");
  EXPECT_EQ(cfg->TokenMgr, nullptr);
}

TEST(Config, EmptyCountsAsUnsetAndValuesAreTakenAsGiven) {
  Env env;
  env.set("HX_GPU", "");
  env.set("HX_AGENT_ID", " spaced id ");
  env.set("HX_BROKER_URL", "not a url");
  env.set("HX_ACCESS_TOKEN", "tok");
  auto cfg = loadConfig();
  EXPECT_EQ(cfg->GPUName, "unknown");
  EXPECT_EQ(cfg->AgentID, " spaced id ");
  EXPECT_EQ(cfg->BrokerURL, "not a url");
  EXPECT_EQ(cfg->Token(), "tok");
  cfg->SetToken("next");
  EXPECT_EQ(cfg->Token(), "next");
  // envOr gives the fallback for an empty variable, the same rule that gave HX_GPU its default
  // above.
  EXPECT_EQ(envOr("HX_GPU", "fallback"), "fallback");
  EXPECT_EQ(envOr("HX_AGENT_ID", "fallback"), " spaced id ");
}

TEST(Config, UnloadableRootsLeaveANullPoolAndNoComplaint) {
  Env env;
  env.set("SSL_CERT_FILE", "/nonexistent/roots.pem");
  env.set("SSL_CERT_DIR", "/nonexistent");
  testing::internal::CaptureStderr();
  auto cfg = loadConfig();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Whether or not OpenSSL calls that a failure, the dial settings still come out usable.
  auto client = cfg->httpClient();
  ASSERT_TRUE(client.tls);
}

TEST(Config, EachDialGetsItsOwnTls13Client) {
  auto cfg = loadConfig();
  auto a = cfg->httpClient();
  auto b = cfg->httpClient();
  // Distinct pointers: two calls do not share one TLS context.
  EXPECT_NE(a.tls.get(), b.tls.get());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(a.tls->native_handle()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(a.tls->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

TEST(Config, TokenIsNeverTorn) {
  Config cfg;
  const std::string a(256, 'a'), b(256, 'b');
  cfg.SetToken(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    // The writer alternates two 256-byte tokens of different letters, so a read that equals
    // neither means a reader saw a half-written string.
    for (int i = 0; i < 20000; ++i) cfg.SetToken(i % 2 ? a : b);
    stop = true;
  });
  // The reader spins until the writer finishes, so reads overlap the 20000 writes.
  while (!stop) {
    const std::string t = cfg.Token();
    if (t != a && t != b) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace halvex::agent
