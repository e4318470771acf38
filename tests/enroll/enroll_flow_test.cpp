/*
 * Exercises the in-process Enroll flow against a FakeAuth server. enroll builds a background
 * context on a private io_context and an auth client with a shortened interval unit and a string
 * prompt sink. It runs Enroll through runTask and returns the result, prompt, captured log and
 * elapsed time. script feeds the start reply and then the poll replies in order, so each test
 * shapes the device flow. Tests check the prompt text, request bodies and their spacing, error
 * texts, and whether MemStore was written, including when the context is cancelled or times out.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string_view>

#include "agent/enroll.h"
#include "enroll/support.h"
#include "fakes/fake_auth.h"

namespace halvex::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using enrolltest::LogCapture;
using enrolltest::MemStore;
using enrolltest::runTask;
using fakes::FakeAuth;
using fakes::JSONReply;

// An empty interval leaves the field out. Any other text is inserted raw, so "-7" gives a negative
// number and "\"4\"" gives a JSON string.
std::string startBody(std::string_view interval) {
  return std::string(
             R"({"device_code":"DEV-CODE-1","user_code":"WXYZ-1234","verification_uri":"https://tessoran.test/device")") +
         (interval.empty() ? "" : R"(,"interval":)" + std::string(interval)) + "}";
}

// A service that answers the start with `start` and the polls in turn with `polls` (the last repeats).
FakeAuth::Handler script(FakeAuth::Reply start, std::vector<FakeAuth::Reply> polls) {
  // The counter lives in a shared_ptr, so every copy of the handler advances the same position.
  // Any target other than the start counts as a poll. With four poll replies, the sixth poll gets
  // index min(5, 3) = 3, the last one. polls must not be empty.
  auto next = std::make_shared<std::size_t>(0);
  return [start, polls, next](const FakeAuth::Request& r) {
    if (r.target == "/enroll/start") return start;
    const std::size_t i = std::min(*next, polls.size() - 1);
    ++*next;
    return polls[i];
  };
}

// result is checked with ASSERT_TRUE before use. took spans the whole Enroll call, every wait
// included.
struct EnrollRun {
  std::optional<Status> result;
  std::string prompt;
  std::string log;
  std::chrono::steady_clock::duration took{};
};

// One Enroll against the service with the interval unit shortened to `unit`.
EnrollRun enroll(const std::string& base, MemStore& store, std::chrono::nanoseconds unit,
                 std::function<void(net::ContextPtr&)> withCtx = nullptr,
                 std::chrono::nanoseconds pollInterval = {}) {
  // withCtx runs before Enroll, so it may replace ctx, for example with a timeout, or schedule a
  // cancel on the context's executor.
  asio::io_context ioc;
  net::ContextPtr ctx = net::Context::Background(ioc.get_executor());
  if (withCtx) withCtx(ctx);
  std::ostringstream prompt;
  AuthSettings settings;
  // intervalUnit scales the service's interval: interval 2 with a 40 ms unit waits at least 80 ms.
  settings.intervalUnit = unit;
  settings.promptOut = &prompt;
  auto auth = newAuthClient(base, settings);
  // A zero pollInterval, the default, leaves the service's interval in force; a non-zero one
  // replaces it.
  auth->pollInterval = pollInterval;
  // log is created before the run, so its text covers everything Enroll logged.
  LogCapture log;
  EnrollRun run;
  const auto start = std::chrono::steady_clock::now();
  run.result = runTask(ioc, auth->Enroll(ctx, "agent-7", store));
  run.took = std::chrono::steady_clock::now() - start;
  run.prompt = prompt.str();
  run.log = log.Text();
  return run;
}

TEST(Enroll, PromptsPollsUntilGrantedAndStoresTheToken) {
  // Interval 2 with 40 ms units means each poll must come at least 80 ms after the previous
  // request. Three pending 202 answers, one with an empty body, then the grant make five requests.
  const auto unit = 40ms;
  FakeAuth server(
      script(JSONReply(200, startBody("2")), {JSONReply(202, "{}"), JSONReply(202, "{}"), JSONReply(202, ""),
                                              JSONReply(200, R"({"refresh_token":"RT-GRANTED"})")}));
  MemStore store;
  EnrollRun run = enroll(server.URL(), store, unit);
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(*run.result) << run.result->error().text;

  EXPECT_EQ(run.prompt,
            "\n=== Link this device to your Tessoran account ===\n"
            "  1) Open: https://tessoran.test/device\n"
            "  2) Enter code: WXYZ-1234\n"
            "\n");
  EXPECT_EQ(store.token(), "RT-GRANTED");
  // Exactly one store write, and the token never appears in the log.
  EXPECT_EQ(store.writes(), 1);
  EXPECT_NE(run.log.find("device enrolled\n"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("RT-GRANTED"), std::string::npos);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/enroll/start");
  EXPECT_EQ(reqs[0].body, R"({"agent_id":"agent-7"})");
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].target, "/enroll/poll");
    EXPECT_EQ(reqs[i].body, R"({"device_code":"DEV-CODE-1"})");
    // One whole interval after the previous answer, the first one included.
    EXPECT_GE(reqs[i].at - reqs[i - 1].at, 2 * unit);
  }
}

TEST(Enroll, IntervalBelowOneSecondCountsAsOne) {
  // Missing, zero, negative and non-numeric intervals all count as one unit. With 200 ms units the
  // gap must fall in [200, 600) ms for those and in [600, 1000) ms for three.
  const auto unit = 200ms;
  struct Case {
    std::string_view name, interval;
    int units;
  };
  const Case cases[] = {
      {"missing", "", 1}, {"zero", "0", 1},           {"negative", "-7", 1},
      {"one", "1", 1},    {"wrong type", "\"4\"", 1}, {"three", "3", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuth server(
        script(JSONReply(200, startBody(c.interval)), {JSONReply(200, R"({"refresh_token":"rt"})")}));
    MemStore store;
    EnrollRun run = enroll(server.URL(), store, unit);
    ASSERT_TRUE(run.result && *run.result);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto gap = reqs[1].at - reqs[0].at;
    EXPECT_GE(gap, c.units * unit);
    EXPECT_LT(gap, c.units * unit + 2 * unit);
  }
}

TEST(Enroll, FixedPollIntervalOverridesTheService) {
  FakeAuth server(script(JSONReply(200, startBody("30")), {JSONReply(200, R"({"refresh_token":"rt"})")}));
  MemStore store;
  // The service asks for 30 units of 1 s, but the fixed 50 ms interval wins, giving one poll and
  // well under 5 s.
  EnrollRun run = enroll(server.URL(), store, 1s, nullptr, 50ms);
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_LT(run.took, 5s);
  EXPECT_EQ(server.Count("/enroll/poll"), 1u);
}

TEST(Enroll, AnotherPollStatusFailsAtOnce) {
  // Any status other than 200 fails on the first poll, including other 2xx codes and a redirect,
  // even with a token in the body.
  for (int status : {400, 404, 500, 201, 204, 302}) {
    SCOPED_TRACE(status);
    FakeAuth server(script(JSONReply(200, startBody("")), {JSONReply(status, R"({"refresh_token":"rt"})")}));
    // A preloaded token shows that a failure leaves the store unwritten.
    MemStore store("EARLIER");
    EnrollRun run = enroll(server.URL(), store, 10ms);
    ASSERT_TRUE(run.result);
    ASSERT_FALSE(*run.result);
    EXPECT_EQ(run.result->error().text, "enroll poll failed: status " + std::to_string(status));
    EXPECT_EQ(server.Count("/enroll/poll"), 1u);
    EXPECT_EQ(store.writes(), 0);
    EXPECT_EQ(run.log.find("device enrolled"), std::string::npos);
  }
}

TEST(Enroll, GrantWithoutARefreshTokenIsAFailureAndKeepsTheStore) {
  // A missing, empty or non-string token and a non-JSON body all give the same error.
  for (std::string_view body : {"{}", R"({"refresh_token":""})", R"({"refresh_token":42})", "not json"}) {
    SCOPED_TRACE(body);
    FakeAuth server(script(JSONReply(200, startBody("")), {JSONReply(200, std::string(body))}));
    MemStore store("EARLIER");
    EnrollRun run = enroll(server.URL(), store, 10ms);
    ASSERT_TRUE(run.result);
    ASSERT_FALSE(*run.result);
    EXPECT_EQ(run.result->error().text, "enroll poll failed: no refresh token in answer");
    EXPECT_EQ(store.writes(), 0);
    EXPECT_EQ(store.token(), "EARLIER");
    EXPECT_EQ(run.log.find("device enrolled"), std::string::npos);
  }
}

TEST(Enroll, StartFailureReturnsBeforeThePrompt) {
  MemStore store;
  // A closed port and an unparsable URL both fail the start before anything is printed. The same
  // store serves both rounds, so zero writes covers both.
  for (std::string base :
       {"http://127.0.0.1:" + std::to_string(FakeAuth::ClosedPort()), std::string("::bad")}) {
    SCOPED_TRACE(base);
    EnrollRun run = enroll(base, store, 10ms);
    ASSERT_TRUE(run.result);
    EXPECT_FALSE(*run.result);
    EXPECT_EQ(run.prompt, "");
  }
  EXPECT_EQ(store.writes(), 0);
}

TEST(Enroll, StartAnswerWithoutJSONStillPromptsAndPolls) {
  // A 500 start answer with a non-JSON body is not an error. The prompt shows an empty URI and
  // code, and the poll sends an empty device code.
  FakeAuth server(script(JSONReply(500, "upstream exploded"), {JSONReply(200, R"({"refresh_token":"rt"})")}));
  MemStore store;
  EnrollRun run = enroll(server.URL(), store, 10ms);
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_EQ(run.prompt,
            "\n=== Link this device to your Tessoran account ===\n  1) Open: \n  2) Enter code: \n\n");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"device_code":""})");
}

TEST(Enroll, FailedPollRequestIsNotRetried) {
  // The first poll's connection is dropped, and a retry would have got the token. One poll plus a
  // failure therefore shows there is no retry. The error names the path but not the device code.
  FakeAuth::Reply dropped;
  dropped.action = FakeAuth::Action::drop;
  FakeAuth server(
      script(JSONReply(200, startBody("")), {dropped, JSONReply(200, R"({"refresh_token":"rt"})")}));
  MemStore store;
  EnrollRun run = enroll(server.URL(), store, 10ms);
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_NE(run.result->error().text.find("/enroll/poll"), std::string::npos) << run.result->error().text;
  EXPECT_EQ(run.result->error().text.find("DEV-CODE-1"), std::string::npos);
  EXPECT_EQ(server.Count("/enroll/poll"), 1u);
  EXPECT_EQ(store.writes(), 0);
}

TEST(Enroll, StoreFailureIsReturned) {
  FakeAuth server(script(JSONReply(200, startBody("")), {JSONReply(200, R"({"refresh_token":"rt"})")}));
  MemStore store;
  // The store's error text is returned unchanged, and nothing is logged as enrolled.
  store.failSet("write /etc/halvex/secret.json: read-only file system");
  EnrollRun run = enroll(server.URL(), store, 10ms);
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().text, "write /etc/halvex/secret.json: read-only file system");
  EXPECT_EQ(run.log.find("device enrolled"), std::string::npos);
}

TEST(Enroll, ContextEndDuringTheWaitReturnsItsErrorPromptly) {
  struct Case {
    std::string_view name, want;
    std::function<void(net::ContextPtr&)> withCtx;
  };
  const Case cases[] = {
      {"cancelled", "context canceled",
       [](net::ContextPtr& ctx) {
         // The timer is captured in its own handler, so it outlives this lambda until it fires at
         // 200 ms.
         auto t = std::make_shared<asio::steady_timer>(ctx->Executor(), 200ms);
         t->async_wait([t, ctx](auto) { ctx->Cancel(); });
       }},
      {"deadline", "context deadline exceeded", [](net::ContextPtr& ctx) { ctx = ctx->WithTimeout(200ms); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 100 units of 100 ms: the wait would last 10 s.
    FakeAuth server(script(JSONReply(200, startBody("100")), {JSONReply(200, R"({"refresh_token":"rt"})")}));
    MemStore store;
    // The 10 s wait must end within 3 s with the context's error, before any poll is sent.
    EnrollRun run = enroll(server.URL(), store, 100ms, c.withCtx);
    ASSERT_TRUE(run.result);
    ASSERT_FALSE(*run.result);
    EXPECT_EQ(run.result->error().text, c.want);
    EXPECT_LT(run.took, 3s);
    EXPECT_EQ(server.Count("/enroll/poll"), 0u);
    EXPECT_EQ(store.writes(), 0);
  }
}

TEST(Enroll, ContextEndDuringAPollAbortsIt) {
  FakeAuth::Reply stall;
  // The server holds the poll open. With interval 1 and 10 ms units the poll starts almost at
  // once, and the cancel at 300 ms must abort it.
  stall.action = FakeAuth::Action::stall;
  FakeAuth server(script(JSONReply(200, startBody("1")), {stall}));
  MemStore store;
  EnrollRun run = enroll(server.URL(), store, 10ms, [](net::ContextPtr& ctx) {
    auto t = std::make_shared<asio::steady_timer>(ctx->Executor(), 300ms);
    t->async_wait([t, ctx](auto) { ctx->Cancel(); });
  });
  // Release runs only after Enroll has returned, so the run cannot have ended through a reply to
  // the stalled poll.
  server.Release();
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_NE(run.result->error().text.find("context canceled"), std::string::npos) << run.result->error().text;
  EXPECT_LT(run.took, 3s);
  // The error only has to contain "context canceled", since it may carry more text. Exactly one
  // poll was sent.
  EXPECT_EQ(server.Count("/enroll/poll"), 1u);
}

TEST(Enroll, HugeIntervalWaitsInsteadOfOverflowing) {
  // The interval is the largest signed 64-bit value, and multiplied by 1 s it exceeds any
  // duration. The run must keep waiting until the 300 ms deadline and send no poll.
  FakeAuth server(script(JSONReply(200, startBody("9223372036854775807")),
                         {JSONReply(200, R"({"refresh_token":"rt"})")}));
  MemStore store;
  EnrollRun run =
      enroll(server.URL(), store, 1s, [](net::ContextPtr& ctx) { ctx = ctx->WithTimeout(300ms); });
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().text, "context deadline exceeded");
  EXPECT_EQ(server.Count("/enroll/poll"), 0u);
}

}  // namespace
}  // namespace halvex::agent
