// The real executable with the fake auth service and the fake broker: the token manager's hooks in the
// connection loop, end to end. Each reconnect waits the agent's own back-off of one real second.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "agent/secretstore.h"
#include "enroll/child.h"
#include "fakes/fake_auth.h"
#include "fakes/fake_broker.h"
#include "json/json.h"

namespace halvex::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeAuth;
using fakes::FakeBroker;
using fakes::JSONReply;
using halvex::testing::Child;

// A broker on a thread of its own that records the token of every hello and closes the first session
// with closeFirst (0: keeps every session open).
class Broker {
 public:
  // Construction follows declaration order: ioc_, the work guard and the broker exist before the
  // thread starts. The guard keeps run() from returning while no session is open, so the thread
  // lives until the destructor stops the loop.
  explicit Broker(int closeFirst)
      : work_(asio::make_work_guard(ioc_)),
        broker_(ioc_.get_executor(),
                [this, closeFirst](FakeBroker::Peer& p) { return serve(p, closeFirst); }) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The loop is stopped and the thread joined before any member is destroyed, so no session
  // coroutine runs while broker_ or tokens_ go away.
  ~Broker() {
    ioc_.stop();
    thread_.join();
  }

  std::string url() const { return broker_.url(); }

  // The tokens of the hellos so far, once there are n of them; empty after the timeout.
  std::vector<std::string> waitHellos(std::size_t n, std::chrono::milliseconds timeout) {
    // Returns every token recorded so far, which can be more than n. A zero timeout only checks
    // the current count, as the refused-exchange test does to show that no hello arrived.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return tokens_.size() >= n; })) return {};
    return tokens_;
  }

 private:
  // Runs once per connection. The first message is taken as the hello and its token field is
  // recorded, with a placeholder when the text is not JSON or has no token.
  asio::awaitable<void> serve(FakeBroker::Peer& p, int closeFirst) {
    auto hello = co_await p.Read();
    if (!hello) co_return;
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      std::string token = "<no token>";
      if (auto v = json::Parse(hello->text)) {
        if (const json::Value* t = v->Find("token")) token = t->str;
      }
      tokens_.push_back(token);
      // index is the 1-based position of this hello across all sessions, so only the very first
      // session can be closed below.
      index = tokens_.size();
    }
    cv_.notify_all();
    if (index == 1 && closeFirst != 0) {
      co_await p.Close(static_cast<std::uint16_t>(closeFirst), "token rejected");
      co_return;
    }
    // Every other session is held open by reading until the agent closes it or the loop stops.
    while (co_await p.Read()) {
    }
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> tokens_;
  FakeBroker broker_;
  std::thread thread_;
};

class TokenHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("HALVEX_AGENT_BIN");
    ASSERT_NE(bin, nullptr) << "HALVEX_AGENT_BIN is not set";
    bin_ = bin;
    char tmpl[] = "/tmp/hx-hooks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    secret_ = dir_ + "/secret.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Prepends the agent binary as argv[0]. The environment points the agent at both fakes and at a
  // file secret store inside the test's temporary directory, and it clears the update URL and
  // proxy settings. A non-empty staticToken goes into HX_ACCESS_TOKEN, which the static-token test
  // relies on.
  std::unique_ptr<Child> start(std::vector<std::string> args, const std::string& authURL,
                               const std::string& brokerURL, const std::string& staticToken = "") {
    args.insert(args.begin(), bin_);
    return std::make_unique<Child>(std::move(args), std::map<std::string, std::string>{
                                                        {"HX_AUTH_URL", authURL},
                                                        {"HX_BROKER_URL", brokerURL},
                                                        {"HX_SECRET_BACKEND", "file"},
                                                        {"HX_SECRET_FILE", secret_},
                                                        {"HX_AGENT_ID", "agent-hooks-1"},
                                                        {"HX_ACCESS_TOKEN", staticToken},
                                                        {"HX_UPDATE_URL", ""},
                                                        {"HTTP_PROXY", ""},
                                                        {"http_proxy", ""},
                                                    });
  }

  std::string bin_, dir_, secret_;
};

// Answers /token with AT-1 and a rotated refresh token, then AT-2, AT-3 ... without one.
FakeAuth::Handler tokenService() {
  // The counter is shared by every copy of the handler and is atomic because each connection is
  // served on its own thread. Only requests to targets other than the two enroll paths advance it.
  // Example: the first such request gets AT-1 plus RT-ROTATED, and the second gets AT-2 with no
  // refresh token.
  auto served = std::make_shared<std::atomic<int>>(0);
  return [served](const FakeAuth::Request& r) {
    if (r.target == "/enroll/start") {
      return JSONReply(
          200, R"({"device_code":"DEV","user_code":"CODE","verification_uri":"https://v","interval":1})");
    }
    if (r.target == "/enroll/poll") return JSONReply(200, R"({"refresh_token":"RT-ENROLLED"})");
    const int n = ++*served;
    std::string body = R"({"access_token":"AT-)" + std::to_string(n) + R"(","expires_in":3600)";
    if (n == 1) body += R"(,"refresh_token":"RT-ROTATED")";
    return JSONReply(200, body + "}");
  };
}

TEST_F(TokenHooks, EnrolledAgentPresentsExchangedTokensAndRefreshesOnceAfter4401) {
  FakeAuth auth(tokenService());
  Broker broker(4401);

  // Enrollment runs as a process of its own, which must exit 0 and leave the polled refresh token
  // in the secret file.
  auto enroll = start({"-enroll"}, auth.URL(), broker.url());
  ASSERT_EQ(enroll->Wait(30s), 0) << enroll->err;
  EXPECT_EQ(newFileStore(secret_)->GetRefresh().value(), "RT-ENROLLED");

  // The broker closes the first session with 4401, so the second hello only comes after the agent
  // reconnects.
  auto agent = start({}, auth.URL(), broker.url());
  auto hellos = broker.waitHellos(2, 30s);
  ASSERT_EQ(hellos.size(), 2u) << agent->err;
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(20s), 0) << agent->err;

  // The first session exchanged; the 4401 close made exactly one refresh, whose token the next session
  // presented without exchanging again.
  EXPECT_EQ(hellos[0], "AT-1");
  EXPECT_EQ(hellos[1], "AT-2");
  // Only /token requests are exchanges; their bodies show which refresh token each one used.
  auto reqs = auth.Requests();
  std::vector<std::string> exchanges;
  for (const auto& r : reqs) {
    if (r.target == "/token") exchanges.push_back(r.body);
  }
  EXPECT_EQ(exchanges, (std::vector<std::string>{R"({"refresh_token":"RT-ENROLLED"})",
                                                 R"({"refresh_token":"RT-ROTATED"})"}));
  EXPECT_EQ(newFileStore(secret_)->GetRefresh().value(), "RT-ROTATED");
  // None of the tokens that passed through the agent may appear in its stderr.
  for (std::string_view secret : {"AT-1", "AT-2", "RT-ENROLLED", "RT-ROTATED"}) {
    EXPECT_EQ(agent->err.find(secret), std::string::npos) << secret;
  }
}

TEST_F(TokenHooks, StaticTokenModeIgnores4401) {
  FakeAuth auth(tokenService());
  Broker broker(4401);
  // With a static token, the 4401 close must neither reach the auth service nor create the secret
  // file, and the reconnect presents the same token.
  auto agent = start({}, auth.URL(), broker.url(), "STATIC-DEV-TOKEN");
  auto hellos = broker.waitHellos(2, 30s);
  ASSERT_EQ(hellos.size(), 2u) << agent->err;
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(20s), 0) << agent->err;
  EXPECT_EQ(hellos, (std::vector<std::string>{"STATIC-DEV-TOKEN", "STATIC-DEV-TOKEN"}));
  EXPECT_TRUE(auth.Requests().empty());
  EXPECT_EQ(agent->err.find("secret store:"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(secret_));
}

TEST_F(TokenHooks, RefusedExchangeEndsTheSessionBeforeTheHello) {
  // Every request is refused, so the stored refresh token cannot be exchanged.
  FakeAuth auth([](const FakeAuth::Request&) { return JSONReply(401, R"({"error":"invalid_grant"})"); });
  Broker broker(0);
  ASSERT_TRUE(newFileStore(secret_)->SetRefresh("RT-REVOKED"));
  auto agent = start({}, auth.URL(), broker.url());
  // Waiting for the logged failure before SIGTERM shows that the exchange was attempted and
  // refused, not merely cut short by the signal.
  ASSERT_TRUE(agent->WaitStderr("token exchange failed: status 401", 30s)) << agent->err;
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(20s), 0) << agent->err;
  EXPECT_TRUE(broker.waitHellos(1, 0ms).empty());
  EXPECT_EQ(auth.Count("/enroll/start"), 0u);  // a refused token does not start a new enrollment
  EXPECT_EQ(agent->err.find("RT-REVOKED"), std::string::npos);
}

}  // namespace
}  // namespace halvex::agent
