/*
 * Exercises the agent's update runner against a fake release server. Release pairs that server
 * with a signer and serves a build, Publish adds a signed manifest for one version, and updaterFor
 * builds an Updater with a fixed clock at version 1.0.0. runUntil spawns runUpdater on the shared
 * test loop next to a watcher that cancels the root once a condition holds; each test then checks
 * what was fetched, staged and logged. Further tests cover the gating in startUpdater, the
 * defaults of newUpdater, release-key parsing, the key summary and the built binary's -version
 * output.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <functional>

#include "agent/update.h"
#include "base/build_info.h"
#include "crypto/encoding.h"
#include "fakes/fake_release.h"
#include "fakes/release_signer.h"
#include "support.h"

namespace halvex::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeRelease;
using fakes::ReleaseSigner;
using namespace testing_support;
using SteadyClock = std::chrono::steady_clock;

// A fixed clock in Unix seconds; the manifest's time argument, kNow + 3600, lies one hour past it.
constexpr std::int64_t kNow = 1'900'000'000;

struct Release {
  FakeRelease server;
  ReleaseSigner signer;
  // Only hashed, sized and staged by the tests; it is never executed.
  std::string build = "#!/bin/sh\necho never run\n";

  Release() { server.Set("/builds/agent", {200, build}); }
  void Publish(std::string_view version) {
    // The artifact names its URL, the build's SHA-256 in hex and its size in bytes, so the staged
    // file can be checked against them.
    fakes::ManifestArtifact a{"linux", "amd64", server.URL("/builds/agent"), fakes::Sha256Hex(build),
                              static_cast<std::int64_t>(build.size())};
    server.Set("/manifest.json",
               {200, fakes::EnvelopeJSON(signer.Envelope(fakes::ManifestJSON(version, {a}, kNow + 3600)))});
  }
};

Updater updaterFor(const Release& r, std::string stageDir) {
  Updater u;
  u.ManifestURL = r.server.URL("/manifest.json");
  u.Pubs = {r.signer.Public()};
  // 1.0.0 makes any published 1.4.0 newer.
  u.Current = "1.0.0";
  u.StageDir = std::move(stageDir);
  u.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  return u;
}

// Runs the updater task until `until` holds (polled) and then ends the root context; true when the task
// has returned afterwards.
bool runUntil(Updater u, std::function<bool()> until) {
  asio::io_context& ioc = testLoop();
  auto root = net::Context::Background(ioc.get_executor());
  bool finished = false;
  // finished is set only once the runUpdater coroutine completes, with or without an exception.
  asio::co_spawn(ioc, runUpdater(root, std::move(u)), [&](std::exception_ptr) { finished = true; });
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // A separate context, so the watcher's sleeps are not cut short when root is cancelled.
        auto watch = net::Context::Background(ioc.get_executor());
        // Polls every 10 ms for at most 2000 turns, about 20 s, and then cancels root whether or
        // not the condition held.
        for (int i = 0; i < 2000 && !until(); ++i) co_await net::Sleep(watch, 10ms);
        root->Cancel();
      },
      asio::detached);
  // run_for stops at 30 s, or sooner once the loop has no work left.
  ioc.run_for(30s);
  return finished;
}

// Arrival times of the manifest requests, in the order the server recorded them.
std::vector<SteadyClock::time_point> manifestTimes(const FakeRelease& server) {
  std::vector<SteadyClock::time_point> out;
  for (const auto& r : server.Requests()) {
    if (r.target == "/manifest.json") out.push_back(r.at);
  }
  return out;
}

TEST(RunUpdater, StagesTheSameReleaseOnEveryCheck) {
  Release rel;
  rel.Publish("1.4.0");
  TempDir stage;
  LogCapture logs;
  Updater u = updaterFor(rel, stage.path());
  u.timing.updatePeriod = 500ms;
  // Two log lines mean two completed checks with a 500 ms period between them.
  ASSERT_TRUE(runUntil(std::move(u), [&] { return logs.Lines().size() >= 2; }));

  const std::string path = stage.path() + "/agent-1.4.0-linux-amd64";
  const std::string line = "update staged: version 1.4.0 at " + path + " (apply out-of-band)";
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{line, line}));
  // Each check downloads the build again and stages it under the same name, so only one file
  // remains.
  EXPECT_EQ(rel.server.Count("/builds/agent"), 2u);
  EXPECT_EQ(listDir(stage.path()), std::vector<std::string>{"agent-1.4.0-linux-amd64"});
  EXPECT_EQ(readFile(path), rel.build);
}

TEST(RunUpdater, NextCheckComesOnePeriodAfterThePreviousEnded) {
  Release rel;
  FakeRelease::Reply slow404;
  slow404.status = 404;
  slow404.delay = 300ms;  // each check takes this long
  rel.server.Set("/manifest.json", slow404);
  TempDir stage;
  LogCapture logs;
  Updater u = updaterFor(rel, stage.path());
  u.timing.updatePeriod = 200ms;
  const auto start = SteadyClock::now();
  // Each check takes 300 ms plus the 200 ms period, so arrivals should be at least 500 ms apart.
  ASSERT_TRUE(runUntil(std::move(u), [&] { return rel.server.Count("/manifest.json") >= 3; }));

  const auto times = manifestTimes(rel.server);
  ASSERT_GE(times.size(), 3u);
  EXPECT_LT(times[0] - start, 2s) << "the first check runs at once";
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 500ms) << "check " << i;
    EXPECT_LT(times[i] - times[i - 1], 5s) << "check " << i;
  }
  // Two checks ended with the status; the third was cut short by the end of the root context.
  const auto lines = logs.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "update check: manifest fetch: status 404");
  EXPECT_EQ(lines[1], "update check: manifest fetch: status 404");
  for (std::size_t i = 2; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find("context canceled"), std::string::npos);
  EXPECT_TRUE(listDir(stage.path()).empty());
}

TEST(RunUpdater, EachCheckIsBoundedByTheCheckLimit) {
  Release rel;
  FakeRelease::Reply stall;
  // The reply stalls while its body is being read, as the logged error shows, until Release is
  // called.
  stall.announce = 100;
  stall.stall = true;
  rel.server.Set("/manifest.json", stall);
  TempDir stage;
  LogCapture logs;
  Updater u = updaterFor(rel, stage.path());
  u.timing.updateCheckLimit = 200ms;
  u.timing.updatePeriod = 100ms;
  ASSERT_TRUE(runUntil(std::move(u), [&] { return rel.server.Count("/manifest.json") >= 2; }));
  // Frees the request that the server is still holding.
  rel.server.Release();

  // The stalled check ends at its limit (the server would hold it for ever), and the next one follows a
  // period later. The limit starts before the request reaches the server, so only the period is a
  // firm lower bound here.
  const auto times = manifestTimes(rel.server);
  ASSERT_GE(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 100ms);
  EXPECT_LT(times[1] - times[0], 3s);
  const auto lines = logs.Lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "update check: reading body: context deadline exceeded");
}

TEST(RunUpdater, NothingNewerIsNotLogged) {
  // Covers an equal, an older and an unparsable version: none is staged and none is logged.
  for (std::string_view version : {"1.0.0", "0.9.0", "not-a-version"}) {
    SCOPED_TRACE(version);
    Release rel;
    rel.Publish(version);
    TempDir stage;
    LogCapture logs;
    Updater u = updaterFor(rel, stage.path());
    u.timing.updatePeriod = 1h;
    // The root context ends while the first check verifies its manifest: the check itself still
    // completes, and then the task stops instead of waiting for the next period.
    asio::io_context& ioc = testLoop();
    auto root = net::Context::Background(ioc.get_executor());
    u.now = [root] {
      root->Cancel();
      return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
    };
    bool finished = false;
    asio::co_spawn(ioc, runUpdater(root, std::move(u)), [&](std::exception_ptr) { finished = true; });
    ioc.run_for(30s);
    ASSERT_TRUE(finished);
    // One manifest fetch and no build fetch: the task staged nothing and did not wait for the next
    // period.
    EXPECT_EQ(rel.server.Count("/manifest.json"), 1u);
    EXPECT_EQ(rel.server.Count("/builds/agent"), 0u);
    EXPECT_TRUE(logs.Lines().empty());
  }
}

TEST(StartUpdater, RunsOnlyWithAURLAndAKey) {
  Release rel;
  rel.Publish("1.4.0");
  TempDir stage;
  ReleaseSigner other;

  struct Case {
    std::string name;
    bool url;
    std::vector<crypto::Bytes> keys;
    bool enabled;
  };
  // Enabled needs a non-empty URL and at least one key. With two keys, the manifest still
  // verifies, against the key that signed it.
  const Case kCases[] = {
      {"no URL", false, {rel.signer.Public()}, false},
      {"no key", true, {}, false},
      {"URL and two keys", true, {other.Public(), rel.signer.Public()}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Updater u = updaterFor(rel, stage.path());
    if (!c.url) u.ManifestURL.clear();
    u.Pubs = c.keys;
    EXPECT_EQ(u.Enabled(), c.enabled);

    asio::io_context& ioc = testLoop();
    auto root = net::Context::Background(ioc.get_executor());
    EXPECT_EQ(startUpdater(ioc.get_executor(), root, std::move(u)), c.enabled);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto watch = net::Context::Background(ioc.get_executor());
          // Waits only when enabled, for the enabled line and the staged line; otherwise root is
          // cancelled at once.
          for (int i = 0; i < 1000 && c.enabled && logs.Lines().size() < 2; ++i)
            co_await net::Sleep(watch, 10ms);
          root->Cancel();
        },
        asio::detached);
    ioc.run_for(30s);
    // The loop ran out of work after root ended, so any task that startUpdater spawned has
    // returned.
    EXPECT_TRUE(ioc.stopped());
    if (c.enabled) {
      const auto lines = logs.Lines();
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], "auto-update: enabled (version 1.0.0, 2 release key(s))");
      EXPECT_EQ(lines[1].rfind("update staged: version 1.4.0 at ", 0), 0u) << lines[1];
    } else {
      EXPECT_TRUE(logs.Lines().empty());
    }
  }
  // rel and stage are shared by all cases, so a single fetch in total shows that only the enabled
  // case checked, and only once.
  EXPECT_EQ(rel.server.Count("/manifest.json"), 1u);
}

TEST(NewUpdater, ReadsTheBuildAndTheEnvironment) {
  // The variable is saved and restored afterwards, since setenv changes it for the whole process.
  const char* saved = std::getenv("HX_UPDATE_STAGE_DIR");
  const std::string savedValue = saved ? saved : "";
  struct Case {
    const char* env;  // null: unset
    std::string stageDir;
  };
  const Case kCases[] = {
      {nullptr, "/var/lib/halvex/staged"}, {"", "/var/lib/halvex/staged"}, {"/srv/stage", "/srv/stage"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) {
      ::setenv("HX_UPDATE_STAGE_DIR", c.env, 1);
    } else {
      ::unsetenv("HX_UPDATE_STAGE_DIR");
    }
    LogCapture logs;
    Updater u = newUpdater("https://releases.example/manifest.json");
    EXPECT_EQ(u.ManifestURL, "https://releases.example/manifest.json");
    EXPECT_EQ(u.StageDir, c.stageDir);
    EXPECT_EQ(u.Current, build::kVersion);
    // The keys come from the build's release-key text, read through the same parser.
    EXPECT_EQ(u.Pubs, parseReleaseKeys(build::kReleaseKeys));
    EXPECT_EQ(u.HTTP.options().timeout, 300s);
    EXPECT_EQ(u.HTTP.options().maxRedirects, 10);
    EXPECT_TRUE(u.HTTP.options().proxyFromEnv);
    EXPECT_EQ(u.timing.updatePeriod, 6h);
    EXPECT_EQ(u.timing.updateCheckLimit, 10min);
    // The clock is the system's.
    const auto skew = u.now() - std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(skew), 5s);
  }
  if (saved) {
    ::setenv("HX_UPDATE_STAGE_DIR", savedValue.c_str(), 1);
  } else {
    ::unsetenv("HX_UPDATE_STAGE_DIR");
  }
  // An empty manifest URL leaves the updater disabled.
  EXPECT_FALSE(newUpdater("").Enabled());
}

TEST(ParseReleaseKeys, Table) {
  ReleaseSigner a, b;
  // Each key is 64 hex digits, which is why the 62-digit and 66-digit cases below are rejected.
  const std::string ka = crypto::HexEncode(a.Public()), kb = crypto::HexEncode(b.Public());
  std::string upper = ka;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string name;
    std::string text;
    std::vector<crypto::Bytes> keys;
    std::vector<std::string> logged;
  };
  // Entries are split at commas and stripped of blanks, and empty entries vanish without a log
  // line. Each invalid entry is logged with its quotes, backslashes and control characters
  // escaped, so the last case yields two lines.
  const Case kCases[] = {
      {"empty", "", {}, {}},
      {"only separators and blanks", " , ,\t,", {}, {}},
      {"two keys with blanks and an empty entry",
       "  " + ka + " ,, \n" + kb + "\t",
       {a.Public(), b.Public()},
       {}},
      {"duplicates kept in order", kb + "," + ka + "," + kb, {b.Public(), a.Public(), b.Public()}, {}},
      {"upper-case digits", upper, {a.Public()}, {}},
      {"62 digits",
       ka.substr(0, 62) + "," + kb,
       {b.Public()},
       {"ignoring invalid release public key \"" + ka.substr(0, 62) + "\""}},
      {"66 digits", ka + "00", {}, {"ignoring invalid release public key \"" + ka + "00\""}},
      {"odd length", ka.substr(1), {}, {"ignoring invalid release public key \"" + ka.substr(1) + "\""}},
      {"0x prefix",
       "0x" + ka.substr(2),
       {},
       {"ignoring invalid release public key \"0x" + ka.substr(2) + "\""}},
      {"blank inside",
       ka.substr(0, 32) + " " + ka.substr(32),
       {},
       {"ignoring invalid release public key \"" + ka.substr(0, 32) + " " + ka.substr(32) + "\""}},
      {"base64 instead of hex",
       crypto::Base64Encode(a.Public()),
       {},
       {"ignoring invalid release public key \"" + crypto::Base64Encode(a.Public()) + "\""}},
      {"quotes and control characters escaped",
       "\"k\"\x01,\\",
       {},
       {"ignoring invalid release public key \"\\\"k\\\"\\x01\"",
        "ignoring invalid release public key \"\\\\\""}},
  };
  // A fresh LogCapture for each case collects only that case's warnings, in order.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(parseReleaseKeys(c.text), c.keys);
    EXPECT_EQ(logs.Lines(), c.logged);
  }
}

TEST(ReleaseKeyLines, SummaryAndKeyPrefixes) {
  ReleaseSigner a, b;
  const std::string ka = crypto::HexEncode(a.Public()), kb = crypto::HexEncode(b.Public());
  LogCapture logs;
  // Invalid entries are not counted, and with no valid key the summary says false.
  EXPECT_EQ(releaseKeyLines(""), "auto-update: false (0 release key(s))\n");
  EXPECT_EQ(releaseKeyLines("zz"), "auto-update: false (0 release key(s))\n");
  // The bad entry is skipped, so the indices count valid keys only. Each line shows the first 16
  // digits of its key followed by a trailing mark.
  EXPECT_EQ(releaseKeyLines(ka + ",bad," + kb),
            "auto-update: true (2 release key(s))\n"
            "  release-key[0]: " +
                ka.substr(0, 16) +
                "\xE2\x80\xA6\n"
                "  release-key[1]: " +
                kb.substr(0, 16) + "\xE2\x80\xA6\n");
  // Two warnings are expected, one for zz and one for bad.
  EXPECT_EQ(logs.Lines().size(), 2u);
}

TEST(VersionCommand, PrintsTheKeySummaryOfThisBuild) {
  const char* bin = std::getenv("HALVEX_AGENT_BIN");
  // The path to the built agent comes from the environment; without it the test is skipped.
  if (bin == nullptr) GTEST_SKIP() << "HALVEX_AGENT_BIN is not set";
  // stderr is discarded, so only the printed summary is compared.
  FILE* p = ::popen((std::string(bin) + " -version 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The command must have exited normally with status 0.
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Silences the key-parsing log of this process while computing what the build should print.
  LogCapture logs;
  // The expected text is computed in this process from the build constants this test was compiled
  // with.
  EXPECT_EQ(out,
            std::string("halvex-agent ") + build::kVersion + "\n" + releaseKeyLines(build::kReleaseKeys));
}

}  // namespace
}  // namespace halvex::agent
