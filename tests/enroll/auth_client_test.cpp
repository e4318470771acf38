/*
 * Tests postJSON of the enrollment client against FakeAuth, a server that records each request and
 * can stall, trickle or truncate its answer. post runs one call to completion on a fresh
 * io_context, timing it and keeping the decoded StartRecord; withCtx can arm the context first.
 * The cases check the exact request sent, lenient decoding of answers of any status, which
 * failures become errors and that their text leaves out the refresh token, the time limit and
 * cancellation, and the proxy variables.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string_view>

#include "agent/enroll.h"
#include "enroll/support.h"
#include "fakes/fake_auth.h"

namespace halvex::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using enrolltest::runTask;
using fakes::FakeAuth;
using fakes::JSONReply;

struct Posted {
  // Starts as an error, so a call that produces no value reads as a failure.
  Result<int> status = Error("did not finish");
  StartRecord record;
  std::chrono::steady_clock::duration took{};
};

Posted post(authClient& auth, std::string path, std::map<std::string, std::string> body,
            std::function<void(net::ContextPtr)> withCtx = nullptr) {
  asio::io_context ioc;
  auto ctx = net::Context::Background(ioc.get_executor());
  // Runs before the request starts, so timers armed here share the loop with it.
  if (withCtx) withCtx(ctx);
  Posted out;
  const auto start = std::chrono::steady_clock::now();
  auto got = runTask(ioc, auth.postJSON(ctx, std::move(path), std::move(body), &out.record));
  out.took = std::chrono::steady_clock::now() - start;
  // When got is empty, status keeps its "did not finish" error.
  if (got) out.status = std::move(*got);
  return out;
}

TEST(PostJSON, SendsOneCompactMemberWithOnlyContentType) {
  FakeAuth server([](const FakeAuth::Request&) { return JSONReply(202, "{}"); });
  struct Case {
    std::string_view name, baseSuffix, path, key, value, target, body;
  };
  const Case cases[] = {
      {"plain", "", "/enroll/start", "agent_id", "0b9e-11", "/enroll/start", R"({"agent_id":"0b9e-11"})"},
      {"escaped", "", "/token", "refresh_token", "a<b>&\"\\\xE2\x80\xA8", "/token",
       R"({"refresh_token":"a\u003cb\u003e\u0026\"\\\u2028"})"},
      {"empty value", "", "/enroll/poll", "device_code", "", "/enroll/poll", R"({"device_code":""})"},
      {"base with trailing slash", "/", "/enroll/start", "agent_id", "x", "//enroll/start",
       R"({"agent_id":"x"})"},
      {"base with a path", "/v1", "/token", "refresh_token", "r", "/v1/token", R"({"refresh_token":"r"})"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = newAuthClient(server.URL() + std::string(c.baseSuffix));
    Posted p = post(*auth, std::string(c.path), {{std::string(c.key), std::string(c.value)}});
    ASSERT_TRUE(p.status) << p.status.error().text;
    EXPECT_EQ(*p.status, 202);
    auto reqs = server.Requests();
    // One server serves every case, so its request count grows by one per case.
    ASSERT_EQ(reqs.size(), ++seen);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
    std::set<std::string> names;
    for (const auto& [k, v] : r.headers) names.insert(k);
    // The request carries these three headers and no others.
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Content-Type", "Content-Length"}));
  }
}

TEST(PostJSON, AnswersDecodeLenientlyAndStatusComesBackAsReceived) {
  struct Case {
    std::string_view name;
    FakeAuth::Reply reply;
    StartRecord want;
  };
  auto rec = [](std::string d, std::string u, std::string v, std::int64_t i) {
    StartRecord r;
    r.DeviceCode = std::move(d);
    r.UserCode = std::move(u);
    r.VerificationURI = std::move(v);
    r.Interval = i;
    return r;
  };
  auto truncated = [](std::string body) {
    FakeAuth::Reply r = JSONReply(200, std::move(body));
    r.action = FakeAuth::Action::truncate;
    return r;
  };
  const std::string full =
      R"({"device_code":"D","user_code":"U","verification_uri":"https://v","interval":5})";
  // Each member is read on its own: a wrong type, fraction or null empties only that member, names
  // match without regard to case, unknown members are ignored, a value followed by more text or a
  // cut still counts, and a body that is not an object gives an empty record. The oversized bodies
  // are 2 << 20, that is 2097152, extra bytes: after a whole value they leave it decoded, but
  // inside a string they empty the record.
  const Case cases[] = {
      {"all members", JSONReply(200, full), rec("D", "U", "https://v", 5)},
      {"error status still decoded", JSONReply(418, full), rec("D", "U", "https://v", 5)},
      {"wrong-typed interval empties only it",
       JSONReply(200, R"({"device_code":"D","user_code":"U","verification_uri":"https://v","interval":"5"})"),
       rec("D", "U", "https://v", 0)},
      {"fractional interval", JSONReply(200, R"({"device_code":"D","interval":2.5})"), rec("D", "", "", 0)},
      {"wrong-typed texts",
       JSONReply(200, R"({"device_code":7,"user_code":["U"],"verification_uri":{},"interval":3})"),
       rec("", "", "", 3)},
      {"null members", JSONReply(200, R"({"device_code":null,"user_code":"U","interval":null})"),
       rec("", "U", "", 0)},
      {"keys in other case, unknown ignored",
       JSONReply(200, R"({"Device_Code":"D","USER_CODE":"U","extra":[1,2]})"), rec("D", "U", "", 0)},
      {"missing members", JSONReply(202, "{}"), rec("", "", "", 0)},
      {"not JSON", JSONReply(500, "<html>Internal Server Error</html>"), rec("", "", "", 0)},
      {"empty body", JSONReply(500, ""), rec("", "", "", 0)},
      {"array", JSONReply(200, R"([{"device_code":"D"}])"), rec("", "", "", 0)},
      {"text after the value", JSONReply(200, R"({"device_code":"D"} trailing)"), rec("D", "", "", 0)},
      {"cut short after a whole value", truncated(R"({"device_code":"D","interval":4})"),
       rec("D", "", "", 4)},
      {"cut short inside the value", truncated(R"({"device_code":"D","interv)"), rec("", "", "", 0)},
      {"oversized, value first", JSONReply(200, R"({"device_code":"D"})" + std::string(2 << 20, ' ')),
       rec("D", "", "", 0)},
      {"oversized value", JSONReply(200, R"({"user_code":")" + std::string(2 << 20, 'x') + R"("})"),
       rec("", "", "", 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuth server([&](const FakeAuth::Request&) { return c.reply; });
    auto auth = newAuthClient(server.URL());
    Posted p = post(*auth, "/enroll/start", {{"agent_id", "a"}});
    ASSERT_TRUE(p.status) << p.status.error().text;
    // The status is returned as sent, 418 and 500 included, and is not turned into an error.
    EXPECT_EQ(*p.status, c.reply.status);
    EXPECT_EQ(p.record.DeviceCode, c.want.DeviceCode);
    EXPECT_EQ(p.record.UserCode, c.want.UserCode);
    EXPECT_EQ(p.record.VerificationURI, c.want.VerificationURI);
    EXPECT_EQ(p.record.Interval, c.want.Interval);
  }
}

TEST(PostJSON, FailuresBeforeTheAnswerHeadAreErrors) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(FakeAuth::ClosedPort());
  struct Case {
    std::string_view name;
    std::string base;
    std::string_view inError;
  };
  // Each base fails before any answer arrives; for the unsupported scheme the message names the
  // joined URL, base plus path.
  const Case cases[] = {
      {"refused", refused, "127.0.0.1"},
      {"not a URL", "not a url", "not a valid URL"},
      {"empty base", "", "not a valid URL"},
      {"unsupported scheme", "ftp://127.0.0.1:1", "ftp://127.0.0.1:1/token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = newAuthClient(c.base);
    Posted p = post(*auth, "/token", {{"refresh_token", "SECRET-RT"}});
    ASSERT_FALSE(p.status);
    EXPECT_NE(p.status.error().text.find(c.inError), std::string::npos) << p.status.error().text;
    // The body held SECRET-RT, so no error text may repeat it.
    EXPECT_EQ(p.status.error().text.find("SECRET-RT"), std::string::npos);
  }
}

TEST(PostJSON, TimeLimitEndsAStalledAnswerButNotOneWhoseValueArrived) {
  FakeAuth server([](const FakeAuth::Request& r) {
    FakeAuth::Reply reply = JSONReply(200, R"({"device_code":"D"})");
    reply.action = r.target == "/stall" ? FakeAuth::Action::stall : FakeAuth::Action::trickle;
    return reply;
  });
  AuthSettings quick;
  // 300 ms bounds each request; the 5 s checks below are a loose ceiling far above it.
  quick.requestLimit = 300ms;
  auto auth = newAuthClient(server.URL(), quick);

  Posted stalled = post(*auth, "/stall", {{"agent_id", "a"}});
  EXPECT_FALSE(stalled.status);
  EXPECT_LT(stalled.took, 5s);

  // The head came and one whole value, then the body never ended: a status, no error.
  Posted trickled = post(*auth, "/trickle", {{"agent_id", "a"}});
  ASSERT_TRUE(trickled.status) << trickled.status.error().text;
  EXPECT_EQ(*trickled.status, 200);
  EXPECT_EQ(trickled.record.DeviceCode, "D");
  EXPECT_LT(trickled.took, 5s);
  server.Release();
}

TEST(PostJSON, ContextEndAbortsTheRequestPromptly) {
  FakeAuth server([](const FakeAuth::Request&) {
    FakeAuth::Reply r;
    r.action = FakeAuth::Action::stall;
    return r;
  });
  auto auth = newAuthClient(server.URL());
  Posted p = post(*auth, "/token", {{"refresh_token", "r"}}, [](net::ContextPtr ctx) {
    // The handler holds both the timer and ctx, so they outlive this lambda; it cancels the
    // context 100 ms in, while the server is stalling.
    auto t = std::make_shared<asio::steady_timer>(ctx->Executor(), 100ms);
    t->async_wait([t, ctx](auto) { ctx->Cancel(); });
  });
  server.Release();
  ASSERT_FALSE(p.status);
  EXPECT_NE(p.status.error().text.find("context canceled"), std::string::npos) << p.status.error().text;
  EXPECT_LT(p.took, 3s);
}

TEST(PostJSON, ProxyVariablesAreHonoured) {
  // The fake acts as the forward proxy: only it can answer for a name that does not resolve.
  FakeAuth proxy([](const FakeAuth::Request&) { return JSONReply(200, R"({"device_code":"via proxy"})"); });
  ::setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  auto auth = newAuthClient("http://auth.example.invalid");
  Posted viaProxy = post(*auth, "/enroll/start", {{"agent_id", "a"}});
  ::setenv("NO_PROXY", ".example.invalid", 1);
  // The leading-dot NO_PROXY entry matches auth.example.invalid, so this call goes direct, where
  // the name does not resolve, and fails.
  Posted direct = post(*auth, "/enroll/start", {{"agent_id", "a"}});
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");

  ASSERT_TRUE(viaProxy.status) << viaProxy.status.error().text;
  EXPECT_EQ(viaProxy.record.DeviceCode, "via proxy");
  EXPECT_FALSE(direct.status);
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A request sent through a forward proxy carries the absolute URL as its target.
  EXPECT_EQ(reqs[0].target, "http://auth.example.invalid/enroll/start");
  EXPECT_EQ(reqs[0].body, R"({"agent_id":"a"})");
}

}  // namespace
}  // namespace halvex::agent
