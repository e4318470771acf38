/*
 * Tests Updater::CheckAndStage against a local fake release server. Each test builds a Release
 * (server plus signing key), publishes a signed manifest and serves a build, then configures an
 * Updater through updaterFor with a fixed clock and running version 1.0.0. It runs exactly one
 * check on the shared test loop through check(). The tests then inspect the returned Result, the
 * stage directory's contents and file modes, and the requests the server recorded. UpdateTest pins
 * the umask at 022 for each test, so the expected 0755, 0700 and 0600 modes do not depend on the
 * umask the process inherited.
 */
#include "agent/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>

#include "fakes/fake_release.h"
#include "fakes/release_signer.h"
#include "support.h"

namespace halvex::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeRelease;
using fakes::ManifestArtifact;
using fakes::ReleaseSigner;
using namespace testing_support;

// The fixed clock, in seconds since the epoch, that updaterFor installs as now(); manifest
// expiries are set relative to it, for example kNow + 3600 by default and kNow - 1 for the expired
// case.
constexpr std::int64_t kNow = 1'900'000'000;
// The file name the tests expect for version 1.4.0 of the linux/amd64 build inside the stage
// directory.
constexpr std::string_view kStagedName = "agent-1.4.0-linux-amd64";

// Every byte value, in an order that a shifted or truncated copy would not reproduce.
std::string makeBuild(std::size_t n) {
  std::string b(n, '\0');
  // Byte i is (i*131 + i/256) mod 256; since 131 is odd, each run of 256 bytes holds every value,
  // and the i/256 term shifts each run: byte 1 is 131, byte 256 is (33536 + 1) & 0xFF = 1.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
  return b;
}

// A release server with a signed manifest at /manifest.json and the build at /builds/agent.
struct Release {
  FakeRelease server;
  ReleaseSigner signer;
  // 200,000 bytes; the size the manifest announces unless a case overrides it.
  std::string build = makeBuild(200'000);

  // Only the build is served at construction; /manifest.json stays unanswered until Publish or a
  // direct server.Set.
  Release() { ServeBuild(build); }

  // Digest and size are taken from `build` at call time, so a case that changes `build` must do so
  // before calling this.
  ManifestArtifact LinuxBuild() const {
    return {"linux", "amd64", server.URL("/builds/agent"), fakes::Sha256Hex(build),
            static_cast<std::int64_t>(build.size())};
  }
  void Publish(std::string_view version, std::vector<ManifestArtifact> arts,
               std::int64_t expires = kNow + 3600, const ReleaseSigner* by = nullptr) {
    // Signed by this release's own signer unless `by` names another, whose key the Updater does
    // not trust.
    const std::string payload = fakes::ManifestJSON(version, arts, expires);
    server.Set("/manifest.json", {200, fakes::EnvelopeJSON((by ? *by : signer).Envelope(payload))});
  }
  // 1.4.0 is newer than the Updater's running 1.0.0, so this manifest leads to a download.
  void PublishNewer() { Publish("1.4.0", {LinuxBuild()}); }
  void ServeBuild(std::string body, int status = 200) {
    FakeRelease::Reply r;
    r.status = status;
    r.body = std::move(body);
    server.Set("/builds/agent", std::move(r));
  }
  // Tells whether the updater downloaded at all; cases rejected before the download expect 0.
  std::size_t BuildRequests() const { return server.Count("/builds/agent"); }
};

// Only the release's own public key is trusted, and the clock always reads kNow, so the expiry
// checks are deterministic.
Updater updaterFor(const Release& r, std::string stageDir) {
  Updater u;
  u.ManifestURL = r.server.URL("/manifest.json");
  u.Pubs = {r.signer.Public()};
  u.Current = "1.0.0";
  u.StageDir = std::move(stageDir);
  u.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  return u;
}

// Runs one CheckAndStage; `alongside` runs beside it with the check's context.
Result<Staged> check(Updater& u, std::function<asio::awaitable<void>(net::ContextPtr)> alongside = nullptr) {
  asio::io_context& ioc = testLoop();
  auto ctx = net::Context::Background(ioc.get_executor());
  std::optional<Result<Staged>> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out = co_await u.CheckAndStage(ctx); }, asio::detached);
  if (alongside) asio::co_spawn(ioc, alongside(ctx), asio::detached);
  // Returns when the loop runs out of work, or after 30 seconds if the check hangs.
  ioc.run_for(30s);
  EXPECT_TRUE(out) << "the check did not finish";
  // A hung check yields an error Result rather than an empty optional, so callers' assertions fail
  // instead of dereferencing nothing.
  return out ? std::move(*out) : Result<Staged>(Error("did not finish"));
}

bool hasTempFile(const std::string& dir) {
  const auto names = listDir(dir);
  // rfind with position 0 is a starts-with test for the "dl-" prefix the tests expect on the
  // updater's temporary download files.
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("dl-", 0) == 0; });
}

class UpdateTest : public ::testing::Test {
 protected:
  // The expected modes below are only reproducible under a known umask; the old mask is restored
  // in TearDown.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

 private:
  mode_t oldMask_ = 0;
};

TEST_F(UpdateTest, StagesANewerBuildInAFreshDirectory) {
  Release rel;
  rel.PublishNewer();
  TempDir tmp;
  // None of var, var/lib or var/lib/staged exist yet; the check must create all three, each with
  // mode 0700.
  const std::string stage = tmp / "var/lib/staged";
  Updater u = updaterFor(rel, stage);

  auto r = check(u);
  ASSERT_TRUE(r) << r.error().text;
  const std::string path = stage + "/" + std::string(kStagedName);
  EXPECT_EQ(r->path, path);
  EXPECT_EQ(r->version, "1.4.0");
  EXPECT_EQ(listDir(stage), std::vector<std::string>{std::string(kStagedName)});
  EXPECT_EQ(readFile(path), rel.build);
  EXPECT_EQ(modeOf(path), 0755u);
  for (const char* dir : {"var", "var/lib", "var/lib/staged"}) EXPECT_EQ(modeOf(tmp / dir), 0700u) << dir;

  // Two plain GETs with nothing of the agent's own added.
  const auto reqs = rel.server.Requests();
  // Exactly two requests, manifest first: no retries and no extra fetches.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/manifest.json");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/builds/agent");
  for (const auto& req : reqs) {
    std::istringstream head(req.head);
    std::string line;
    std::getline(head, line);
    // The first getline skipped the request line; every header up to the blank "\r" line must be
    // Host, so the updater adds no headers of its own.
    while (std::getline(head, line) && line != "\r") {
      EXPECT_EQ(line.rfind("Host: ", 0), 0u) << line;
    }
  }
}

TEST_F(UpdateTest, CheckOutcomes) {
  const std::string wrongDigest = fakes::Sha256Hex("another build");
  struct Case {
    std::string name;
    std::function<void(Release&, const std::string& stage)> setup;
    // buildRequests defaults to 1, so only cases that stop before the download need to give 0.
    std::string err;  // exact; empty: no error
    bool staged = false;
    std::size_t buildRequests = 1;
  };
  // The manifest's size for the 200,000-byte build, as it appears in size-mismatch messages.
  const std::string n = "200000";
  const Case kCases[] = {
      {"upper-case digest",
       [](Release& r, auto&) {
         auto a = r.LinuxBuild();
         // Accepted and staged, so the digest comparison ignores case.
         std::transform(a.sha256.begin(), a.sha256.end(), a.sha256.begin(), ::toupper);
         r.Publish("1.4.0", {a});
       },
       "", true},
      {"empty build",
       [](Release& r, auto&) {
         // Cleared before LinuxBuild so the manifest announces size 0 and the digest of the empty
         // string, which match the empty body.
         r.build.clear();
         r.ServeBuild("");
         r.Publish("1.4.0", {r.LinuxBuild()});
       },
       "", true},
      {"replaces an earlier copy",
       [](Release& r, const std::string& stage) {
         std::filesystem::create_directories(stage);
         std::ofstream(stage + "/" + std::string(kStagedName)) << "old build";
         ::chmod((stage + "/" + std::string(kStagedName)).c_str(), 0644);
         r.PublishNewer();
       },
       "", true},
      {"same version", [](Release& r, auto&) { r.Publish("1.0.0", {r.LinuxBuild()}); }, "", false, 0},
      {"older version", [](Release& r, auto&) { r.Publish("0.9.9", {r.LinuxBuild()}); }, "", false, 0},
      {"pre-release of the running version",
       [](Release& r, auto&) { r.Publish("1.0.0-rc.9", {r.LinuxBuild()}); }, "", false, 0},
      {"unreadable version", [](Release& r, auto&) { r.Publish("1.4", {r.LinuxBuild()}); }, "", false, 0},
      {"no build for linux/amd64",
       [](Release& r, auto&) {
         // Neither entry matches: "Linux" shows that the OS name is compared case-sensitively, and
         // the other entry's arch differs.
         auto a = r.LinuxBuild(), b = r.LinuxBuild();
         a.os = "Linux";
         b.arch = "arm64";
         r.Publish("1.4.0", {a, b});
       },
       "", false, 0},
      {"foreign key",
       [](Release& r, auto&) {
         ReleaseSigner other;
         // Signed by a key the Updater does not trust; it is rejected before any build request.
         r.Publish("1.4.0", {r.LinuxBuild()}, kNow + 60, &other);
       },
       "release: signature does not verify", false, 0},
      {"expired", [](Release& r, auto&) { r.Publish("1.4.0", {r.LinuxBuild()}, kNow - 1); },
       "release: manifest expired (possible freeze/replay)", false, 0},
      {"unbounded", [](Release& r, auto&) { r.Publish("1.4.0", {r.LinuxBuild()}, 0); },
       "release: manifest has no expiry bound", false, 0},
      {"manifest missing",
       [](Release& r, auto&) {
         // A non-200 manifest answer is reported with its status, and nothing is downloaded.
         r.server.Set("/manifest.json", {404, "gone"});
       },
       "manifest fetch: status 404", false, 0},
      {"manifest 204",
       [](Release& r, auto&) {
         r.server.Set("/manifest.json", {204, ""});
       },
       "manifest fetch: status 204", false, 0},
      {"manifest not JSON",
       [](Release& r, auto&) {
         r.server.Set("/manifest.json", {200, "<html>"});
       },
       "manifest fetch: invalid character looking for beginning of value at offset 0", false, 0},
      {"manifest not an object",
       [](Release& r, auto&) {
         r.server.Set("/manifest.json", {200, "[1]"});
       },
       "manifest fetch: json: cannot unmarshal array into envelope", false, 0},
      {"build missing",
       [](Release& r, auto&) {
         r.PublishNewer();
         r.ServeBuild("not found", 404);
       },
       "artifact fetch: status 404"},
      {"build answered 206",
       [](Release& r, auto&) {
         r.PublishNewer();
         r.ServeBuild(r.build, 206);
       },
       "artifact fetch: status 206"},
      {"one byte longer",
       [](Release& r, auto&) {
         r.PublishNewer();
         // The body ends at 200,001 bytes, below the read cap, so the whole of it is counted.
         r.ServeBuild(r.build + "x");
       },
       "size mismatch: got 200001, manifest says " + n},
      {"5000 bytes longer",
       [](Release& r, auto&) {
         r.PublishNewer();
         // The expected counts imply a read cap of the manifest size plus 1024: 200000 + 1024 =
         // 201024, although the body has 205,000 bytes.
         r.ServeBuild(r.build + std::string(5000, 'x'));
       },
       "size mismatch: got 201024, manifest says " + n},
      {"shorter",
       [](Release& r, auto&) {
         r.PublishNewer();
         // A body shorter than announced is a size mismatch, not a read error, because the
         // server's own framing is complete.
         r.ServeBuild(r.build.substr(1));
       },
       "size mismatch: got 199999, manifest says " + n},
      {"negative size",
       [](Release& r, auto&) {
         auto a = r.LinuxBuild();
         // With the cap at size + 1024, -1 gives 1023, which is exactly the count expected.
         a.size = -1;
         r.Publish("1.4.0", {a});
       },
       "size mismatch: got 1023, manifest says -1"},
      {"size so negative that nothing is read",
       [](Release& r, auto&) {
         auto a = r.LinuxBuild();
         // -5000 + 1024 is negative, so nothing is read and the reported count is 0.
         a.size = -5000;
         r.Publish("1.4.0", {a});
       },
       "size mismatch: got 0, manifest says -5000"},
      {"size at the top of the range",
       [](Release& r, auto&) {
         auto a = r.LinuxBuild();
         // Adding 1024 to INT64_MAX cannot wrap here: the whole 200,000-byte body is read and only
         // the size comparison fails.
         a.size = INT64_MAX;
         r.Publish("1.4.0", {a});
       },
       "size mismatch: got 200000, manifest says 9223372036854775807"},
      {"digest mismatch",
       [&](Release& r, auto&) {
         auto a = r.LinuxBuild();
         // The message names the digest of the bytes actually received and the one from the
         // manifest.
         a.sha256 = wrongDigest;
         r.Publish("1.4.0", {a});
       },
       "sha256 mismatch: got " + fakes::Sha256Hex(makeBuild(200'000)) + ", manifest says " + wrongDigest},
      {"digest of different length",
       [](Release& r, auto&) {
         auto a = r.LinuxBuild();
         // A longer digest whose start matches is still a mismatch, so the comparison covers the
         // full string.
         a.sha256 += "00";
         r.Publish("1.4.0", {a});
       },
       "sha256 mismatch: got " + fakes::Sha256Hex(makeBuild(200'000)) + ", manifest says " +
           fakes::Sha256Hex(makeBuild(200'000)) + "00"},
      {"version climbing out of the stage directory",
       [](Release& r, const std::string& stage) {
         // With this directory present, a plain rename would land next to the stage directory.
         std::filesystem::create_directories(stage + "/agent-1.4.0-x");
         // This case keeps the default of one build request, so the name is rejected after the
         // download, and nothing may be left behind or beside the stage directory.
         r.Publish("1.4.0-x/../../escaped", {r.LinuxBuild()});
       },
       "version \"1.4.0-x/../../escaped\" cannot name a staged file"},
      {"version with a NUL",
       [](Release& r, auto&) { r.Publish(std::string("1.4.0-\0evil", 11), {r.LinuxBuild()}); },
       "version \"1.4.0-\\x00evil\" cannot name a staged file"},
      {"version with a line feed",
       [](Release& r, auto&) { r.Publish("1.4.0-a\nupdate staged: forged", {r.LinuxBuild()}); },
       "version \"1.4.0-a\\nupdate staged: forged\" cannot name a staged file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh server and directory for each case, so one case's files or request counts cannot
    // leak into the next.
    Release rel;
    TempDir tmp;
    const std::string stage = tmp / "staged";
    c.setup(rel, stage);
    Updater u = updaterFor(rel, stage);
    auto r = check(u);
    EXPECT_EQ(rel.BuildRequests(), c.buildRequests);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.err);
    }
    const std::string staged = stage + "/" + std::string(kStagedName);
    if (c.staged) {
      EXPECT_EQ(r->path, staged);
      EXPECT_EQ(r->version, "1.4.0");
      EXPECT_EQ(readFile(staged), rel.build);
      EXPECT_EQ(modeOf(staged), 0755u);
    } else {
      // A success that stages nothing must carry an empty path and version.
      if (r) {
        EXPECT_EQ(r->path, "");
        EXPECT_EQ(r->version, "");
      }
      EXPECT_FALSE(exists(staged));
      // This is the name a C string would stop at for the NUL case; it must not exist either.
      EXPECT_FALSE(exists(stage + "/agent-1.4.0-"));
    }
    // Nothing of the attempt is left: no temporary file, nothing beside the stage directory.
    EXPECT_FALSE(hasTempFile(stage));
    const auto top = listDir(tmp.path());
    // The temporary directory may hold only the stage directory, which shows that nothing escaped
    // beside it.
    EXPECT_TRUE(top.empty() || top == std::vector<std::string>{"staged"}) << top.size();
  }
}

TEST_F(UpdateTest, RefusedAnswersCreateNoStageDirectory) {
  // 206 is refused as well as the error statuses, so a partial-content answer is never treated as
  // the build.
  for (int status : {404, 500, 206}) {
    SCOPED_TRACE(status);
    Release rel;
    rel.PublishNewer();
    rel.ServeBuild(std::string(5000, 'e'), status);
    TempDir tmp;
    Updater u = updaterFor(rel, tmp / "a/b/staged");
    auto r = check(u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "artifact fetch: status " + std::to_string(status));
    // Even the nested a/b/staged path is not created, so directories are made only after an
    // acceptable answer.
    EXPECT_TRUE(listDir(tmp.path()).empty());
  }
}

TEST_F(UpdateTest, FirstOfTwoMatchingBuildsIsUsed) {
  Release rel;
  const std::string second = makeBuild(1000);
  rel.server.Set("/builds/second", {200, second});
  ManifestArtifact b{"linux", "amd64", rel.server.URL("/builds/second"), fakes::Sha256Hex(second), 1000};
  rel.Publish("1.4.0", {rel.LinuxBuild(), b});
  TempDir tmp;
  Updater u = updaterFor(rel, tmp.path());
  auto r = check(u);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(readFile(r->path), rel.build);
  // Only the first linux/amd64 entry counts; the second is never requested.
  EXPECT_EQ(rel.server.Count("/builds/second"), 0u);
}

TEST_F(UpdateTest, OverlongBodyIsReadOnlyToTheLimit) {
  Release rel;
  rel.PublishNewer();
  // 32 MiB beyond the build, far past the read cap.
  const std::string huge = rel.build + std::string(32 << 20, 'z');
  rel.ServeBuild(huge);
  TempDir tmp;
  Updater u = updaterFor(rel, tmp.path());
  auto r = check(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "size mismatch: got 201024, manifest says 200000");
  // WaitIdle lets the server finish its side before its byte count is read.
  ASSERT_TRUE(rel.server.WaitIdle(10s));
  // The transfer stopped: far less than the whole body left the server.
  EXPECT_LT(rel.server.Requests().back().bodyBytesSent, huge.size() / 2);
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

TEST_F(UpdateTest, ManifestIsReadThroughAOneMebibyteLimit) {
  constexpr std::size_t kLimit = 1 << 20;
  struct Case {
    std::string name;
    std::function<std::string(const std::string& envelope)> body;
    bool ok;
  };
  const Case kCases[] = {
      {"value ending on the last byte of the limit",
       [](const std::string& env) { return std::string(kLimit - env.size(), ' ') + env; }, true},
      {"value followed by anything, beyond the limit",
       [](const std::string& env) { return env + "\n" + std::string(3 * kLimit, '#'); }, true},
      {"value ending one byte past the limit",
       [](const std::string& env) { return std::string(kLimit - env.size() + 1, ' ') + env; }, false},
      {"value padded inside beyond the limit",
       [](const std::string& env) {
         // substr(1) drops the envelope's opening brace, so the padding becomes a member of the
         // same object and the value cannot end within the limit.
         return R"({"pad":")" + std::string(kLimit, 'p') + "\"," + env.substr(1);
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Release rel;
    rel.PublishNewer();
    const std::string payload = fakes::ManifestJSON("1.4.0", {rel.LinuxBuild()}, kNow + 60);
    const std::string body = c.body(fakes::EnvelopeJSON(rel.signer.Envelope(payload)));
    rel.server.Set("/manifest.json", {200, body});
    TempDir tmp;
    Updater u = updaterFor(rel, tmp.path());
    auto r = check(u);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->version, "1.4.0");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text.rfind("manifest fetch: unexpected end of JSON input", 0), 0u)
          << r.error().text;
    }
    ASSERT_TRUE(rel.server.WaitIdle(10s));
    // The updater reads at most the limit, although the server may push up to the whole body or 2
    // MiB before the connection closes.
    EXPECT_LE(rel.server.Requests().front().bodyBytesSent, std::max(body.size(), std::size_t{2} * kLimit));
  }
}

TEST_F(UpdateTest, ManifestCutShortReportsTheReadError) {
  Release rel;
  FakeRelease::Reply cut;
  cut.body = R"({"payload":"eyJ2)";
  // The reply announces 1000 bytes but sends a shorter, truncated body, so the failure comes from
  // reading the body rather than from JSON parsing.
  cut.announce = 1000;
  rel.server.Set("/manifest.json", cut);
  TempDir tmp;
  Updater u = updaterFor(rel, tmp.path());
  auto r = check(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("reading body: ", 0), 0u) << r.error().text;
}

TEST_F(UpdateTest, BuildCutShortLeavesNothing) {
  Release rel;
  rel.PublishNewer();
  FakeRelease::Reply cut;
  cut.body = rel.build.substr(0, 150'000);
  // 150,000 of the 200,000 announced bytes are sent before the connection ends.
  cut.announce = static_cast<std::int64_t>(rel.build.size());
  rel.server.Set("/builds/agent", cut);
  TempDir tmp;
  Updater u = updaterFor(rel, tmp / "staged");
  auto r = check(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("reading body: ", 0), 0u) << r.error().text;
  // listDir ignores errors, so this passes whether the stage directory was emptied or never
  // created.
  EXPECT_TRUE(listDir(tmp / "staged").empty());
}

TEST_F(UpdateTest, CancelledDownloadLeavesNoFile) {
  Release rel;
  rel.PublishNewer();
  FakeRelease::Reply slow;
  slow.body = rel.build.substr(0, 100'000);
  slow.announce = static_cast<std::int64_t>(rel.build.size());
  // The server holds the connection open after the partial body until Release() is called.
  slow.stall = true;
  rel.server.Set("/builds/agent", slow);
  TempDir tmp;
  const std::string stage = tmp / "staged";
  Updater u = updaterFor(rel, stage);

  unsigned tempMode = 0, dirMode = 0;
  std::string tempName;
  auto r = check(u, [&](net::ContextPtr ctx) -> asio::awaitable<void> {
    // Cancel once the partial body sits in a temporary file.
    for (int i = 0; i < 1000 && !hasTempFile(stage); ++i) co_await net::Sleep(ctx, 10ms);
    for (const auto& name : listDir(stage)) {
      if (name.rfind("dl-", 0) == 0) tempName = name;
    }
    if (!tempName.empty()) tempMode = modeOf(stage + "/" + tempName);
    dirMode = modeOf(stage);
    ctx->Cancel();
  });
  // Lets the stalled reply finish so the server can shut down.
  rel.server.Release();
  ASSERT_FALSE(tempName.empty()) << "no temporary file appeared";
  // Something must follow the "dl-" prefix.
  EXPECT_GT(tempName.size(), 3u);
  EXPECT_EQ(tempMode, 0600u);
  EXPECT_EQ(dirMode, 0700u);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("context canceled"), std::string::npos) << r.error().text;
  EXPECT_TRUE(listDir(stage).empty());
}

TEST_F(UpdateTest, StageDirectoryThatIsAFileFailsTheCheck) {
  Release rel;
  rel.PublishNewer();
  TempDir tmp;
  std::ofstream(tmp / "staged") << "x";
  Updater u = updaterFor(rel, tmp / "staged");
  auto r = check(u);
  ASSERT_FALSE(r);
  // The stage path is a regular file, so creating the directory fails, and the path appears in the
  // error.
  EXPECT_EQ(r.error().text, "mkdir " + (tmp / "staged") + ": not a directory");
}

TEST_F(UpdateTest, RedirectsAreFollowedUpToTen) {
  Release rel;
  rel.PublishNewer();
  auto redirect = [&](const std::string& to) {
    FakeRelease::Reply r;
    r.status = 302;
    r.headers = {{"Location", rel.server.URL(to)}};
    return r;
  };
  for (int i = 0; i < 10; ++i)
    rel.server.Set("/r" + std::to_string(i),
                   redirect(i == 9 ? "/manifest.json" : "/r" + std::to_string(i + 1)));
  rel.server.Set("/loop", redirect("/loop"));
  TempDir tmp;

  Updater ten = updaterFor(rel, tmp.path());
  ten.ManifestURL = rel.server.URL("/r0");
  auto ok = check(ten);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->version, "1.4.0");

  Updater loop = updaterFor(rel, tmp.path());
  loop.ManifestURL = rel.server.URL("/loop");
  auto failed = check(loop);
  ASSERT_FALSE(failed);
  // 11 requests: the first plus ten followed redirects, after which the check gives up.
  EXPECT_EQ(rel.server.Count("/loop"), 11u);
}

TEST_F(UpdateTest, UnusableURLsFailTheCheck) {
  Release rel;
  TempDir tmp;
  for (std::string url : {"", "not a url", "ftp://127.0.0.1/manifest", "http://[::1"}) {
    SCOPED_TRACE(url);
    Updater u = updaterFor(rel, tmp.path());
    u.ManifestURL = url;
    auto r = check(u);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
  }
  // An unusable artifact URL fails the check, and the stage directory is not created beforehand.
  rel.Publish("1.4.0", {{"linux", "amd64", "gopher://127.0.0.1/x", "00", 1}});
  Updater u = updaterFor(rel, tmp / "staged");
  auto r = check(u);
  ASSERT_FALSE(r);
  EXPECT_FALSE(exists(tmp / "staged"));
}

}  // namespace
}  // namespace halvex::agent
