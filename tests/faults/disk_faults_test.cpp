// A full disk under the secret file and under the stage directory, and a release server that stalls in
// the middle of a build: each fails with the file system's or the transfer's error and leaves no file.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <iostream>
#include <optional>

#include "agent/secretstore.h"
#include "agent/update.h"
#include "fakes/fake_release.h"
#include "fakes/release_signer.h"
#include "faults/support.h"

namespace halvex::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using faults::namesIn;
using faults::SmallDisk;

constexpr std::int64_t kNow = 1'900'000'000;

// One loop for every check in this file, never destroyed: a pool thread that finished a transfer may
// still be waking it when the last handler has run.
asio::io_context& loop() {
  static auto* ioc = new asio::io_context();
  ioc->restart();
  return *ioc;
}

struct Release {
  fakes::FakeRelease server;
  fakes::ReleaseSigner signer;
  std::string build = std::string(300'000, 'b');

  void Publish() {
    fakes::ManifestArtifact a{"linux", "amd64", server.URL("/builds/agent"), fakes::Sha256Hex(build),
                              static_cast<std::int64_t>(build.size())};
    server.Set("/manifest.json",
               {200, fakes::EnvelopeJSON(signer.Envelope(fakes::ManifestJSON("1.4.0", {a}, kNow + 3600)))});
  }
};

Updater updaterFor(const Release& r, std::string stageDir, std::chrono::nanoseconds requestLimit) {
  Updater u;
  u.ManifestURL = r.server.URL("/manifest.json");
  u.Pubs = {r.signer.Public()};
  u.Current = "1.0.0";
  u.StageDir = std::move(stageDir);
  u.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  net::HttpOptions opts = updaterHTTPOptions();
  opts.timeout = requestLimit;
  u.HTTP = net::HttpClient(opts);
  return u;
}

Result<Staged> check(Updater& u) {
  asio::io_context& ioc = loop();
  auto ctx = net::Context::Background(ioc.get_executor());
  std::optional<Result<Staged>> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out = co_await u.CheckAndStage(ctx); }, asio::detached);
  ioc.run_for(20s);
  EXPECT_TRUE(out) << "the check did not finish";
  return out ? std::move(*out) : Result<Staged>(Error("did not finish"));
}

TEST(DiskFaults, FullDiskUnderTheSecretFileKeepsTheOldToken) {
  SmallDisk disk(64 * 1024);
  if (!disk.skipReason().empty()) GTEST_SKIP() << disk.skipReason();
  const std::string path = disk.dir() + "/halvex/secret.json";
  auto store = newFileStore(path);
  ASSERT_TRUE(store->SetRefresh("RT-BEFORE-THE-DISK-FILLED"));
  disk.Fill();

  Status st = store->SetRefresh("RT-THAT-DOES-NOT-FIT-" + std::string(8192, 'x'));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("o space left on device"), std::string::npos) << st.error().text;
  EXPECT_EQ(st.error().text.find("RT-THAT"), std::string::npos) << "the token is in the error";
  EXPECT_EQ(store->GetRefresh().value(), "RT-BEFORE-THE-DISK-FILLED");
  EXPECT_EQ(namesIn(disk.dir() + "/halvex"), std::vector<std::string>{"secret.json"});
}

// The stage directory runs full, or the release server stops sending in the middle of the build.
TEST(DiskFaults, FailedDownloadsLeaveNoFile) {
  struct Case {
    std::string name;
    bool fullDisk;
    bool stall;
    std::string errPrefix, errSuffix;
  };
  const Case kCases[] = {
      {"stage directory runs full", true, false, "write ", ": no space left on device"},
      {"server stalls mid-build", false, true, "reading body: ", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The stalled server needs no small disk; the test skips only what cannot run here.
    SmallDisk disk(128 * 1024);
    if (c.fullDisk && !disk.skipReason().empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << disk.skipReason() << "\n";
      continue;
    }
    char tmpl[] = "/tmp/halvex-stage-XXXXXX";
    const std::string base = disk.skipReason().empty() ? disk.dir() : ::mkdtemp(tmpl);
    const std::string stage = base + "/staged";
    Release rel;
    rel.Publish();
    fakes::FakeRelease::Reply reply{200, c.stall ? rel.build.substr(0, 100'000) : rel.build};
    reply.announce = static_cast<std::int64_t>(rel.build.size());
    reply.stall = c.stall;
    rel.server.Set("/builds/agent", reply);
    Updater u = updaterFor(rel, stage, 500ms);

    const auto start = std::chrono::steady_clock::now();
    auto r = check(u);
    const auto took = std::chrono::steady_clock::now() - start;
    rel.server.Release();
    ASSERT_FALSE(r);
    const std::string& text = r.error().text;
    EXPECT_EQ(text.rfind(c.errPrefix, 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(c.errSuffix)) << text;
    if (c.stall) {
      EXPECT_GE(took, 450ms);
    }
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(namesIn(stage).empty()) << namesIn(stage).front();
    EXPECT_TRUE(rel.server.WaitIdle(5s));
    if (!disk.skipReason().empty()) std::filesystem::remove_all(base);
  }
}

}  // namespace
}  // namespace halvex::agent
