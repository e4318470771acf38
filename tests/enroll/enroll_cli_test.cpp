// The real executable against the fake auth service, with the encrypted file store in a temporary
// directory. The agent's own poll interval is at least one real second, so each enrollment that polls
// costs that second.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "agent/secretstore.h"
#include "enroll/child.h"
#include "fakes/fake_auth.h"

namespace halvex::agent {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAuth;
using fakes::JSONReply;
using halvex::testing::Child;

// The exact stdout the agent must print, built from the user code and verification URI that
// startReply sends.
constexpr std::string_view kPrompt =
    "\n=== Link this device to your Tessoran account ===\n"
    "  1) Open: https://tessoran.test/device\n"
    "  2) Enter code: WXYZ-1234\n"
    "\n";

// Start answer with the fixed device code DEV-CLI. The interval is inserted as a JSON number, so 0
// gives "interval":0.
FakeAuth::Reply startReply(int interval) {
  return JSONReply(
      200,
      R"({"device_code":"DEV-CLI","user_code":"WXYZ-1234","verification_uri":"https://tessoran.test/device","interval":)" +
          std::to_string(interval) + "}");
}

// Routes by request target and returns the same start and poll replies on every call. Any other
// path gets 404 with an empty body.
FakeAuth::Handler service(FakeAuth::Reply start, FakeAuth::Reply poll) {
  return [start, poll](const FakeAuth::Request& r) {
    if (r.target == "/enroll/start") return start;
    if (r.target == "/enroll/poll") return poll;
    return JSONReply(404, "");
  };
}

class EnrollCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent binary comes from HALVEX_AGENT_BIN. A failed ASSERT in SetUp stops the test before
    // its body runs.
    const char* bin = std::getenv("HALVEX_AGENT_BIN");
    ASSERT_NE(bin, nullptr) << "HALVEX_AGENT_BIN is not set";
    bin_ = bin;
    // mkdtemp replaces the six X's with a unique suffix and creates the directory. The secret file
    // inside does not exist yet, which the agent treats as not enrolled.
    char tmpl[] = "/tmp/hx-enroll-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    secret_ = dir_ + "/secret.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Prepends the binary as argv[0]. The default argument runs the enroll command, while an empty
  // list runs normal start-up.
  std::unique_ptr<Child> start(const std::string& authURL, std::vector<std::string> args = {"-enroll"}) {
    args.insert(args.begin(), bin_);
    // The broker URL points at FakeAuth::ClosedPort(). The empty values below remove the access
    // token, update URL and proxy variables, so values from the test's own environment cannot take
    // their place.
    const std::string noBroker = "ws://127.0.0.1:" + std::to_string(FakeAuth::ClosedPort()) + "/agent";
    auto child = std::make_unique<Child>(std::move(args), std::map<std::string, std::string>{
                                                              {"HX_AUTH_URL", authURL},
                                                              {"HX_SECRET_BACKEND", "file"},
                                                              {"HX_SECRET_FILE", secret_},
                                                              {"HX_AGENT_ID", "agent-cli-1"},
                                                              {"HX_BROKER_URL", noBroker},
                                                              {"HX_ACCESS_TOKEN", ""},
                                                              {"HX_UPDATE_URL", ""},
                                                              {"HTTP_PROXY", ""},
                                                              {"http_proxy", ""},
                                                              {"HTTPS_PROXY", ""},
                                                              {"https_proxy", ""},
                                                          });
    // EXPECT rather than ASSERT, because fatal assertions only work in functions returning void.
    EXPECT_TRUE(child->started());
    return child;
  }

  // The messages of the log, each line checked for the UTC prefix.
  static std::vector<std::string> messages(const Child& c) {
    // Every stderr line must start with a yyyy/mm/dd hh:mm:ss stamp, and the message is the rest
    // after one space. A line that does not match fails the expectation and is kept whole, since m
    // is then empty.
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    std::vector<std::string> out;
    for (const std::string& line : c.ErrLines()) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, prefix)) << line;
      out.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return out;
  }

  // Exact match of a whole message, not a substring.
  static bool has(const std::vector<std::string>& msgs, std::string_view m) {
    return std::find(msgs.begin(), msgs.end(), m) != msgs.end();
  }

  // Reads the token back through a fresh file store on the same path, so it checks what the agent
  // wrote to disk.
  std::string stored() { return newFileStore(secret_)->GetRefresh().value(); }

  std::string bin_, dir_, secret_;
};

TEST_F(EnrollCommand, LinksTheDeviceAndStoresTheToken) {
  // A file sealed on another machine reads as not enrolled and is replaced.
  for (std::string_view existing :
       {"", R"({"v":1,"salt":"c2FsdA==","nonce":"bm9uY2Vub25jZTEy","ct":"AAAA"})"}) {
    SCOPED_TRACE(existing);
    // Each round starts with no file, then writes the foreign one if the case has it.
    std::filesystem::remove(secret_);
    if (!existing.empty()) std::ofstream(secret_) << existing;
    FakeAuth auth(service(startReply(0), JSONReply(200, R"({"refresh_token":"RT-CLI-SECRET"})")));
    auto child = start(auth.URL());
    // Exit status 0 within 30 s; stderr is printed if not.
    ASSERT_EQ(child->Wait(30s), 0) << child->err;

    EXPECT_EQ(child->out, kPrompt);
    auto msgs = messages(*child);
    ASSERT_FALSE(msgs.empty());
    EXPECT_TRUE(has(msgs, "device enrolled")) << child->err;
    EXPECT_EQ(msgs.back(), "enrollment complete \xE2\x80\x94 start the agent (service or manual) to connect");
    // Neither the refresh token nor the device code may appear anywhere in the log.
    EXPECT_EQ(child->err.find("RT-CLI-SECRET"), std::string::npos);
    EXPECT_EQ(child->err.find("DEV-CLI"), std::string::npos);

    EXPECT_EQ(stored(), "RT-CLI-SECRET");
    auto reqs = auth.Requests();
    // Exactly one start and one poll, because the first poll already gets the token.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, R"({"agent_id":"agent-cli-1"})");
    EXPECT_EQ(reqs[1].body, R"({"device_code":"DEV-CLI"})");
    EXPECT_GE(reqs[1].at - reqs[0].at, 1s);  // an interval of 0 counts as one second
  }
}

TEST_F(EnrollCommand, AlreadyEnrolledSendsNothing) {
  // Seeds a stored token and snapshots the file's bytes, to prove the run leaves them untouched.
  ASSERT_TRUE(newFileStore(secret_)->SetRefresh("RT-EXISTING"));
  std::ifstream before(secret_);
  std::stringstream bytes;
  bytes << before.rdbuf();

  FakeAuth auth(service(startReply(0), JSONReply(200, R"({"refresh_token":"RT-NEW"})")));
  auto child = start(auth.URL());
  ASSERT_EQ(child->Wait(30s), 0) << child->err;
  auto msgs = messages(*child);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "device already enrolled \xE2\x80\x94 nothing to do");
  // No prompt and no request at all when a token is already stored.
  EXPECT_EQ(child->out, "");
  EXPECT_TRUE(auth.Requests().empty());
  std::ifstream after(secret_);
  std::stringstream bytesAfter;
  bytesAfter << after.rdbuf();
  EXPECT_EQ(bytesAfter.str(), bytes.str());
}

TEST_F(EnrollCommand, FailuresEndWithStatusOneAndStoreNothing) {
  struct Case {
    std::string_view name;
    FakeAuth::Reply poll;
    std::string base;  // empty: the fake
    std::string want;  // the last message, or its beginning when it ends in ": "
  };
  const Case cases[] = {
      {"poll refused", JSONReply(400, R"({"error":"expired_token"})"), "",
       "enrollment failed: enroll poll failed: status 400"},
      {"granted without a token", JSONReply(200, "{}"), "",
       "enrollment failed: enroll poll failed: no refresh token in answer"},
      {"invalid auth URL", JSONReply(200, "{}"), "::not-a-url", "enrollment failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuth auth(service(startReply(0), c.poll));
    // An empty base uses the fake's URL. With "::not-a-url" the failure comes from the URL itself,
    // so its exact text is not pinned.
    auto child = start(c.base.empty() ? auth.URL() : c.base);
    ASSERT_EQ(child->Wait(30s), 1) << child->err;
    auto msgs = messages(*child);
    ASSERT_FALSE(msgs.empty());
    // A want ending in ": " is a prefix, and some detail must follow it.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(msgs.back().starts_with(c.want)) << msgs.back();
      EXPECT_GT(msgs.back().size(), c.want.size());
    } else {
      EXPECT_EQ(msgs.back(), c.want);
    }
    EXPECT_FALSE(has(msgs, "device enrolled"));
    // A failed enrollment leaves no secret file behind.
    EXPECT_FALSE(std::filesystem::exists(secret_));
  }
}

TEST_F(EnrollCommand, SignalDuringTheWaitFailsPromptly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // An interval of 3600 makes the poll wait an hour, so only the signal can end the run within
    // the 10 s Wait.
    FakeAuth auth(service(startReply(3600), JSONReply(200, R"({"refresh_token":"RT"})")));
    auto child = start(auth.URL());
    // Waiting for the prompt makes the signal arrive during the wait, after the start request.
    ASSERT_TRUE(child->WaitStdout("Enter code", 30s)) << child->err;
    const auto sent = std::chrono::steady_clock::now();
    child->Signal(sig);
    ASSERT_EQ(child->Wait(10s), 1) << child->err;
    // Under 5 s from the signal to the exit, and no poll was ever sent.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    auto msgs = messages(*child);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "enrollment failed: context canceled");
    EXPECT_EQ(auth.Count("/enroll/poll"), 0u);
  }
}

TEST_F(EnrollCommand, StartUpEnrollsWhenNotEnrolledThenRuns) {
  FakeAuth auth(service(startReply(1), JSONReply(200, R"({"refresh_token":"RT-RUN"})")));
  // No -enroll argument: this is the normal start-up path, which enrolls first when no token is
  // stored.
  auto child = start(auth.URL(), {});
  ASSERT_TRUE(child->WaitStdout("Enter code", 30s)) << child->err;
  // "device enrolled" follows the store write; the agent then runs until a signal.
  ASSERT_TRUE(child->WaitStderr("device enrolled", 30s)) << child->err;
  // SIGTERM during the run is a clean stop, hence exit status 0 and "agent stopped" as the last
  // message.
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(20s), 0) << child->err;
  auto msgs = messages(*child);
  EXPECT_TRUE(has(msgs, "device not enrolled \xE2\x80\x94 starting enrollment")) << child->err;
  EXPECT_TRUE(has(msgs, "device enrolled")) << child->err;
  EXPECT_EQ(msgs.back(), "agent stopped");
  EXPECT_EQ(child->out, kPrompt);
  EXPECT_EQ(stored(), "RT-RUN");
}

TEST_F(EnrollCommand, StartUpEnrollmentFailureIsFatal) {
  // A 500 on the poll ends start-up with status 1 before the agent ever runs.
  FakeAuth auth(service(startReply(0), JSONReply(500, "")));
  auto child = start(auth.URL(), {});
  ASSERT_EQ(child->Wait(30s), 1) << child->err;
  auto msgs = messages(*child);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "enrollment failed: enroll poll failed: status 500");
  EXPECT_FALSE(has(msgs, "agent stopped"));
}

TEST_F(EnrollCommand, StartUpWithAStoredTokenDoesNotEnroll) {
  // With a token already stored, start-up skips enrollment: no start request, no prompt, and the
  // token unchanged.
  ASSERT_TRUE(newFileStore(secret_)->SetRefresh("RT-EXISTING"));
  FakeAuth auth(service(startReply(0), JSONReply(200, R"({"refresh_token":"RT-NEW"})")));
  auto child = start(auth.URL(), {});
  // The store is opened after the signal watcher is in place.
  ASSERT_TRUE(child->WaitStderr("secret store: ", 30s)) << child->err;
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(20s), 0) << child->err;
  auto msgs = messages(*child);
  EXPECT_FALSE(has(msgs, "device not enrolled \xE2\x80\x94 starting enrollment")) << child->err;
  EXPECT_EQ(msgs.back(), "agent stopped");
  EXPECT_EQ(auth.Count("/enroll/start"), 0u);
  EXPECT_EQ(child->out, "");
  EXPECT_EQ(stored(), "RT-EXISTING");
}

}  // namespace
}  // namespace halvex::agent
