/*
 * Unit tests of tokenManager, run on one io_context in the test thread against a local fake token
 * service and a refresh-token store held in memory. Harness wires the manager to that store, to
 * its own Config and to a clock lambda returning the harness's now, so freshness changes only when
 * a test advances now. TokenService numbers every request it receives and answers with AT-<n>
 * unless a test has set a fixed reply, so the counts and token names checked below follow from the
 * order of requests. The tests cover when an exchange happens, the order in which a rotated
 * refresh token is saved, failures, concurrency and cancellation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string_view>

#include "agent/enroll.h"
#include "enroll/support.h"
#include "fakes/fake_auth.h"

namespace halvex::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using enrolltest::MemStore;
using enrolltest::runTask;
using fakes::FakeAuth;
using fakes::JSONReply;
using Clock = std::chrono::steady_clock;

// A token service whose answers the test sets as it goes; every answer carries a new access token
// "AT-<n>" unless the test gives a body of its own.
class TokenService {
 public:
  // served_ counts every request, including those answered by a fixed reply, so a later generated
  // token skips those numbers. For example, a stalled first request followed by a normal one
  // yields AT-2. The delay applies only to generated answers.
  TokenService()
      : server_([this](const FakeAuth::Request&) {
          std::lock_guard lock(mu_);
          const int n = ++served_;
          if (next_) return *next_;
          FakeAuth::Reply r = JSONReply(200, R"({"access_token":"AT-)" + std::to_string(n) +
                                                 R"(","expires_in":)" + std::to_string(expiresIn_) + "}");
          r.delay = delay_;
          return r;
        }) {}

  std::string URL() const { return server_.URL(); }
  // The fixed reply answers every later request until answerTokens clears it.
  void answer(FakeAuth::Reply r) {
    std::lock_guard lock(mu_);
    next_ = std::move(r);
  }
  void answerTokens(std::int64_t expiresIn, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mu_);
    next_.reset();
    expiresIn_ = expiresIn;
    delay_ = delay;
  }
  std::size_t exchanges() const { return server_.Count("/token"); }
  std::vector<FakeAuth::Request> requests() const { return server_.Requests(); }
  void release() { server_.Release(); }

 private:
  std::mutex mu_;
  int served_ = 0;
  std::optional<FakeAuth::Reply> next_;
  std::int64_t expiresIn_ = 3600;
  std::chrono::milliseconds delay_{0};
  // Declared last, so the mutex and settings its handler reads exist before it starts serving. It
  // is also destroyed first, before they go away.
  FakeAuth server_;
};

// Members are built in declaration order, so cfg and now exist before mgr, which keeps the address
// of cfg and a lambda that reads now.
struct Harness {
  explicit Harness(const TokenService& svc, std::string refresh = "RT-STORED")
      : store(std::make_shared<MemStore>(std::move(refresh))),
        mgr(newAuthClient(svc.URL()), store, &cfg, [this] { return now; }) {}

  // Each call runs the loop until the task ends. nullopt means the task did not finish within
  // runTask's limit, which the tests turn into an error named hung.
  std::optional<Status> access() {
    return runTask(ioc, mgr.Access(net::Context::Background(ioc.get_executor())));
  }
  std::optional<Status> refresh() {
    return runTask(ioc, mgr.Refresh(net::Context::Background(ioc.get_executor())));
  }

  asio::io_context ioc;
  Config cfg;
  std::shared_ptr<MemStore> store;
  Clock::time_point now = Clock::time_point() + 1000h;
  tokenManager mgr;
};

TEST(TokenManager, FirstAccessExchangesTheStoredRefreshToken) {
  TokenService svc;
  Harness h(svc);
  auto st = h.access();
  ASSERT_TRUE(st && *st) << (st ? st->error().text : "hung");
  EXPECT_EQ(h.cfg.Token(), "AT-1");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/token");
  EXPECT_EQ(reqs[0].body, R"({"refresh_token":"RT-STORED"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].Has("Authorization"));
  EXPECT_EQ(h.store->writes(), 0);  // no replacement offered, nothing written
}

TEST(TokenManager, FreshnessFollowsTheMarginOnTheMonotonicClock) {
  struct Case {
    std::string_view name;
    std::int64_t expiresIn;
    std::chrono::seconds later;
    bool exchangesAgain;
  };
  // The margin is 120 s: a token is fresh only while more than 120 s of its lifetime remain.
  // Example: with a lifetime of 3600 s, at 3479 s there are 121 s left and no exchange happens; at
  // 3480 s exactly 120 s remain and a second exchange gives AT-2. The extreme lifetimes must not
  // wrap around.
  const Case cases[] = {
      {"just exchanged", 3600, 0s, false},
      {"121 s left", 3600, 3479s, false},
      {"exactly 120 s left", 3600, 3480s, true},
      {"119 s left", 3600, 3481s, true},
      {"long expired", 3600, 10000s, true},
      {"lifetime 121", 121, 0s, false},
      {"lifetime 120", 120, 0s, true},
      {"lifetime 0", 0, 0s, true},
      {"negative lifetime", -30, 0s, true},
      {"absurd lifetime", std::numeric_limits<std::int64_t>::max(), 3600s, false},
      {"absurd negative lifetime", std::numeric_limits<std::int64_t>::min(), 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenService svc;
    svc.answerTokens(c.expiresIn);
    Harness h(svc);
    ASSERT_TRUE(h.access().value_or(Error("hung")));
    EXPECT_EQ(h.cfg.Token(), "AT-1");
    h.now += c.later;
    ASSERT_TRUE(h.access().value_or(Error("hung")));
    EXPECT_EQ(svc.exchanges(), c.exchangesAgain ? 2u : 1u);
    EXPECT_EQ(h.cfg.Token(), c.exchangesAgain ? "AT-2" : "AT-1");
  }
}

TEST(TokenManager, MissingLifetimeMakesEveryAccessExchange) {
  TokenService svc;
  // The reply has no expires_in field, and this fixed reply answers all three requests.
  svc.answer(JSONReply(200, R"({"access_token":"AT-NOEXP"})"));
  Harness h(svc);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.access().value_or(Error("hung")));
  EXPECT_EQ(svc.exchanges(), 3u);
}

TEST(TokenManager, AnEmptiedTokenIsNotFresh) {
  TokenService svc;
  Harness h(svc);
  ASSERT_TRUE(h.access().value_or(Error("hung")));
  // A token cleared in cfg must count as not fresh even though its lifetime has not passed.
  h.cfg.SetToken("");
  ASSERT_TRUE(h.access().value_or(Error("hung")));
  EXPECT_EQ(svc.exchanges(), 2u);
  EXPECT_EQ(h.cfg.Token(), "AT-2");
}

TEST(TokenManager, RefreshExchangesEvenWhenFresh) {
  TokenService svc;
  Harness h(svc);
  ASSERT_TRUE(h.access().value_or(Error("hung")));
  ASSERT_TRUE(h.refresh().value_or(Error("hung")));
  EXPECT_EQ(svc.exchanges(), 2u);
  EXPECT_EQ(h.cfg.Token(), "AT-2");
  // The refreshed token is fresh: the next session presents it without a request.
  ASSERT_TRUE(h.access().value_or(Error("hung")));
  EXPECT_EQ(svc.exchanges(), 2u);
}

TEST(TokenManager, ReplacementRefreshTokenIsSavedBeforeTheAccessTokenIsSet) {
  TokenService svc;
  Harness h(svc);
  h.cfg.SetToken("AT-BEFORE");
  std::string tokenAtWrite;
  // The hook runs inside SetRefresh before the write, so it records the access token cfg held at
  // the moment the rotated refresh token was saved.
  h.store->onWrite([&](const std::string&) { tokenAtWrite = h.cfg.Token(); });
  svc.answer(JSONReply(200, R"({"access_token":"AT-NEW","refresh_token":"RT-ROTATED","expires_in":3600})"));
  ASSERT_TRUE(h.refresh().value_or(Error("hung")));
  EXPECT_EQ(h.store->token(), "RT-ROTATED");
  EXPECT_EQ(tokenAtWrite, "AT-BEFORE");
  EXPECT_EQ(h.cfg.Token(), "AT-NEW");

  // Back to generated answers, which carry no refresh token: the next exchange must present the
  // saved RT-ROTATED and must not write again.
  svc.answerTokens(3600);
  ASSERT_TRUE(h.refresh().value_or(Error("hung")));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"refresh_token":"RT-ROTATED"})");
  EXPECT_EQ(h.store->writes(), 1);  // the second answer had no replacement
}

TEST(TokenManager, FailedRefreshLeavesTokenAndExpiryAsTheyWere) {
  // A drop reply closes the connection without answering.
  FakeAuth::Reply dropped;
  dropped.action = FakeAuth::Action::drop;
  struct Case {
    std::string_view name;
    std::function<void(TokenService&, MemStore&)> arrange;
    std::string want;        // the whole error text, or
    std::string wantInside;  // a part of it
    bool requestSent;
  };
  // Each case makes the refresh fail at a different step. requestSent says whether it got as far
  // as the token service, which decides whether the exchange count is 2 or 1.
  const Case cases[] = {
      {"store unreadable", [](TokenService&, MemStore& s) { s.failGet("secret file: permission denied"); },
       "secret file: permission denied", "", false},
      {"not enrolled", [](TokenService&, MemStore& s) { s.setToken(""); }, "not enrolled: no refresh token",
       "", false},
      {"refused by the service",
       [](TokenService& t, MemStore&) { t.answer(JSONReply(401, R"({"error":"x"})")); },
       "token exchange failed: status 401", "", true},
      {"server error without JSON", [](TokenService& t, MemStore&) { t.answer(JSONReply(500, "oops")); },
       "token exchange failed: status 500", "", true},
      {"200 without an access token",
       [](TokenService& t, MemStore&) {
         t.answer(JSONReply(200, R"({"refresh_token":"RT-UNUSED","expires_in":60})"));
       },
       "token exchange failed: status 200", "", true},
      {"200 with a wrong-typed access token",
       [](TokenService& t, MemStore&) {
         t.answer(JSONReply(200, R"({"access_token":12,"expires_in":3600})"));
       },
       "token exchange failed: status 200", "", true},
      {"connection dropped", [dropped](TokenService& t, MemStore&) { t.answer(dropped); }, "", "/token",
       true},
      {"rotation cannot be saved",
       [](TokenService& t, MemStore& s) {
         t.answer(
             JSONReply(200, R"({"access_token":"AT-DROPPED","refresh_token":"RT-LOST","expires_in":3600})"));
         // Saving the rotated token fails, so the access token received with it must not be
         // applied either.
         s.failSet("rename secret.json: no space left on device");
       },
       "rename secret.json: no space left on device", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenService svc;
    svc.answerTokens(3600);
    Harness h(svc);
    ASSERT_TRUE(h.access().value_or(Error("hung")));
    ASSERT_EQ(h.cfg.Token(), "AT-1");
    c.arrange(svc, *h.store);

    auto st = h.refresh();
    ASSERT_TRUE(st);
    ASSERT_FALSE(*st);
    const std::string& text = st->error().text;
    if (!c.want.empty()) {
      EXPECT_EQ(text, c.want);
    }
    if (!c.wantInside.empty()) {
      EXPECT_NE(text.find(c.wantInside), std::string::npos) << text;
    }
    // No error text may carry anything shaped like a token.
    for (std::string_view secret : {"RT-", "AT-"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(svc.exchanges(), c.requestSent ? 2u : 1u);
    EXPECT_EQ(h.cfg.Token(), "AT-1");
    // The not-enrolled case emptied the stored token itself, so the store check does not apply to
    // it.
    if (c.name != "not enrolled") {
      EXPECT_EQ(h.store->token(), "RT-STORED");
    }

    // The old token is still fresh: the next session presents it without a request.
    ASSERT_TRUE(h.access().value_or(Error("hung")));
    EXPECT_EQ(svc.exchanges(), c.requestSent ? 2u : 1u);
  }
}

TEST(TokenManager, ConcurrentAccessMakesOneExchange) {
  TokenService svc;
  // A 200 ms delay keeps the first exchange in flight while the other three callers arrive.
  svc.answerTokens(3600, 200ms);
  Harness h(svc);
  auto ctx = net::Context::Background(h.ioc.get_executor());
  int done = 0;
  for (int i = 0; i < 4; ++i) {
    // All four callers share one context and run on the same loop; exactly one exchange must serve
    // them all.
    asio::co_spawn(h.ioc, h.mgr.Access(ctx), [&](std::exception_ptr e, Status st) {
      EXPECT_FALSE(e);
      EXPECT_TRUE(st) << st.error().text;
      ++done;
    });
  }
  h.ioc.run_for(10s);
  EXPECT_EQ(done, 4);
  EXPECT_EQ(svc.exchanges(), 1u);
  EXPECT_EQ(h.cfg.Token(), "AT-1");
}

TEST(TokenManager, WaitingForTheLockEndsWithTheCallersContext) {
  TokenService svc;
  // The first refresh holds the manager for about one second. The second is cancelled after 100 ms
  // while waiting its turn, and it must end with its own context error well before the first
  // finishes.
  svc.answerTokens(3600, 1000ms);
  Harness h(svc);
  auto first = net::Context::Background(h.ioc.get_executor());
  auto second = net::Context::Background(h.ioc.get_executor());
  std::optional<Status> firstResult, secondResult;
  Clock::time_point secondDone;
  asio::co_spawn(h.ioc, h.mgr.Refresh(first), [&](std::exception_ptr, Status st) { firstResult = st; });
  asio::co_spawn(h.ioc, h.mgr.Refresh(second), [&](std::exception_ptr, Status st) {
    secondResult = st;
    secondDone = Clock::now();
  });
  asio::steady_timer t(h.ioc, 100ms);
  t.async_wait([&](auto) { second->Cancel(); });
  const auto start = Clock::now();
  h.ioc.run_for(10s);
  ASSERT_TRUE(firstResult && secondResult);
  EXPECT_TRUE(*firstResult);
  ASSERT_FALSE(*secondResult);
  EXPECT_EQ(secondResult->error().text, "context canceled");
  EXPECT_LT(secondDone - start, 900ms);
  EXPECT_EQ(svc.exchanges(), 1u);
}

TEST(TokenManager, CancelledExchangeChangesNothing) {
  TokenService svc;
  Harness h(svc);
  FakeAuth::Reply stall;
  stall.action = FakeAuth::Action::stall;
  svc.answer(stall);
  auto ctx = net::Context::Background(h.ioc.get_executor());
  // The timer is kept alive by its handler's own capture, and it cancels the context 200 ms into
  // the stalled exchange.
  auto t = std::make_shared<asio::steady_timer>(h.ioc, 200ms);
  t->async_wait([t, ctx](auto) { ctx->Cancel(); });
  auto st = runTask(h.ioc, h.mgr.Access(ctx));
  // Frees the fake service's thread that is still holding the stalled connection.
  svc.release();
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_NE(st->error().text.find("context canceled"), std::string::npos) << st->error().text;
  EXPECT_EQ(h.cfg.Token(), "");

  // A later caller is not blocked by the cancelled one.
  svc.answerTokens(3600);
  ASSERT_TRUE(h.access().value_or(Error("hung")));
  // The result is AT-2, not AT-1, because the service counted the stalled request.
  EXPECT_EQ(h.cfg.Token(), "AT-2");
}

}  // namespace
}  // namespace halvex::agent
