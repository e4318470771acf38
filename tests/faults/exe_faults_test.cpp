// The real executable stopped by SIGTERM in each phase of a run, and -enroll with a secret file that
// cannot be written. Ollama's address is fixed for the agent, so the streaming case takes port 11434 in
// a network namespace of its own (see tools/support.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "agent/secretstore.h"
#include "base/build_info.h"
#include "crypto/encoding.h"
#include "enroll/child.h"
#include "fakes/fake_auth.h"
#include "fakes/fake_broker.h"
#include "fakes/fake_ollama.h"
#include "fakes/fake_release.h"
#include "fakes/release_signer.h"
#include "faults/support.h"
#include "tools/support.h"

namespace halvex::testing {
namespace {

namespace asio = boost::asio;
using fakes::FakeAuth;
using fakes::FakeBroker;
using fakes::FakeOllama;
using fakes::FakeRelease;
using fakes::JSONReply;

std::string agentBin() {
  const char* p = std::getenv("HALVEX_AGENT_BIN");
  return p ? p : "halvex-agent";
}

// The messages of a log, without their time stamps.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);
  return out;
}

// The fakes the agent meets, on a loop of their own thread so the test can wait on the child.
class Peers {
 public:
  Peers() : work_(asio::make_work_guard(ioc_)) {}
  ~Peers() { Stop(); }
  void Run() {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The loop stops before the fakes on it are destroyed.
  void Stop() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct Seen {
  std::atomic<int> hellos{0};
  std::atomic<int> chunks{0};
};

asio::awaitable<void> slowAnswer(FakeOllama::Reply& r) {
  if (!co_await r.Start(200)) co_return;
  for (int i = 0; i < 1000; ++i) {
    const std::string line = FakeOllama::ChatLine("llama3:8b", "tok") + "\n";
    if (!co_await r.Send(line)) co_return;
    if (!co_await r.Pause(50ms)) co_return;
  }
  co_await r.Finish();
}

asio::awaitable<void> ollamaScript(const FakeOllama::Request& req, FakeOllama::Reply& r) {
  if (req.target == "/api/tags") {
    auto tags = FakeOllama::Tags({"llama3:8b"});
    co_await tags(req, r);
    co_return;
  }
  co_await slowAnswer(r);
}

// The broker's script for every phase: how far it lets a session get.
enum class Phase { dial, tokenExchange, welcomeWait, streaming };

asio::awaitable<void> brokerScript(std::shared_ptr<Seen> seen, Phase phase, FakeBroker::Peer& p) {
  auto hello = co_await p.Read();
  if (!hello) co_return;
  ++seen->hellos;
  if (phase == Phase::streaming) {
    co_await p.Send(R"({"session":"faults","max_concurrency":1})");
    const std::string req =
        R"({"t":"req","id":"s1","op":"chat","stream":true,"payload":{"model":"llama3:8b","messages":[]}})";
    co_await p.Send(req);
  }
  while (auto m = co_await p.Read()) {
    if (m->text.find(R"("t":"chunk")") != std::string::npos) ++seen->chunks;
  }
}

TEST(ExeFaults, SigtermInEveryPhaseStopsTheAgent) {
  // Taken before any thread starts: a namespace is entered by the calling thread only.
  OllamaPort port;
  struct Case {
    std::string name;
    Phase phase;
  };
  const Case kCases[] = {
      {"dial: the upgrade is never answered", Phase::dial},
      {"token exchange: the auth service stalls", Phase::tokenExchange},
      {"welcome wait: the broker says nothing", Phase::welcomeWait},
      {"streaming a request", Phase::streaming},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.phase == Phase::streaming && !port.skipReason().empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << port.skipReason() << "\n";
      continue;
    }
    const std::string dir = makeTempDir("halvex-faults");
    const std::string secret = dir + "/secret.json";
    auto seen = std::make_shared<Seen>();
    Peers peers;
    FakeBroker::Options opts;
    if (c.phase == Phase::dial) opts.upgrade = FakeBroker::Upgrade::stall;
    const Phase phase = c.phase;
    FakeBroker broker(
        peers.ioc().get_executor(),
        [seen, phase](FakeBroker::Peer& p) { return brokerScript(seen, phase, p); }, opts);
    std::unique_ptr<FakeOllama> ollama;
    if (c.phase == Phase::streaming) {
      ollama = std::make_unique<FakeOllama>(peers.ioc().get_executor(), 11434);
      ollama->setHandler(
          [](const FakeOllama::Request& req, FakeOllama::Reply& r) { return ollamaScript(req, r); });
    }
    FakeAuth::Reply stall;
    stall.action = FakeAuth::Action::stall;
    FakeAuth auth([stall](const FakeAuth::Request&) { return stall; });
    struct StopFirst {
      Peers& peers;
      ~StopFirst() { peers.Stop(); }
    } stopFirst{peers};
    peers.Run();

    std::vector<std::string> env = {"HX_BROKER_URL=" + broker.url(),
                                    "HX_AGENT_ID=faults-agent",
                                    "HX_AUTH_URL=" + auth.URL(),
                                    "HX_SECRET_BACKEND=file",
                                    "HX_SECRET_FILE=" + secret,
                                    "HTTP_PROXY=",
                                    "http_proxy="};
    if (c.phase == Phase::tokenExchange) {
      ASSERT_TRUE(agent::newFileStore(secret)->SetRefresh("RT-FAULTS-EXCHANGE"));
    } else {
      env.push_back("HX_ACCESS_TOKEN=AT-FAULTS-STATIC");
    }
    Proc agent(agentBin(), {}, env);
    bool reached = false;
    switch (c.phase) {
      case Phase::dial:
        reached = eventually([&] { return broker.connections() >= 1; }, 20s);
        break;
      case Phase::tokenExchange:
        reached = auth.WaitFor(1, 20s);
        break;
      case Phase::welcomeWait:
        reached = eventually([&] { return seen->hellos >= 1; }, 20s);
        break;
      case Phase::streaming:
        reached = eventually([&] { return seen->chunks >= 2; }, 20s);
        break;
    }
    ASSERT_TRUE(reached) << agent.Err();
    std::this_thread::sleep_for(100ms);
    const auto sent = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(10s), 0) << agent.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
    const auto msgs = messages(agent.Err());
    ASSERT_GE(msgs.size(), 2u) << agent.Err();
    EXPECT_EQ(msgs.back(), "agent stopped");
    EXPECT_EQ(msgs[msgs.size() - 2].rfind("tunnel closed: ", 0), 0u) << msgs[msgs.size() - 2];
    EXPECT_EQ(broker.connections(), 1u) << "a session was tried after the stop";
    if (c.phase == Phase::tokenExchange) {
      EXPECT_EQ(seen->hellos, 0);  // the exchange never finished, so nothing was sent
      EXPECT_EQ(auth.Count("/token"), 1u);
    }
    auth.Release();
    std::filesystem::remove_all(dir);
  }
}

// The build with a test release key checks for an update at start. SIGTERM while the newer build is
// half downloaded stops the agent at once with status 0, and nothing stays in the stage directory:
// neither the staged name nor the temporary file.
TEST(ExeFaults, SigtermDuringAnUpdateDownloadLeavesNothingStaged) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(0x7e);
  const fakes::ReleaseSigner signer(seed);
  ASSERT_EQ(crypto::HexEncode(signer.Public()), HALVEX_TEST_RELEASE_KEY)
      << "the test build trusts another key";

  FakeRelease server;
  const std::string build(256 * 1024, 'b');
  FakeRelease::Reply half(200, build.substr(0, build.size() / 2));
  half.announce = static_cast<std::int64_t>(build.size());
  half.stall = true;
  server.Set("/builds/agent", half);
  const fakes::ManifestArtifact artifact{"linux", "amd64", server.URL("/builds/agent"),
                                         fakes::Sha256Hex(build), static_cast<std::int64_t>(build.size())};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string manifest = fakes::ManifestJSON("99.0.0", {artifact}, now + 3600);
  server.Set("/manifest.json", {200, fakes::EnvelopeJSON(signer.Envelope(manifest))});

  const std::string dir = makeTempDir("halvex-faults");
  const std::string stage = dir + "/staged";
  Proc agent(HALVEX_TESTKEYS_BIN, {},
             {"HX_BROKER_URL=ws://127.0.0.1:" + std::to_string(FakeAuth::ClosedPort()) + "/agent",
              "HX_ACCESS_TOKEN=AT-FAULTS-UPDATE", "HX_UPDATE_URL=" + server.URL("/manifest.json"),
              "HX_UPDATE_STAGE_DIR=" + stage, "HTTP_PROXY=", "http_proxy="});
  // Under way: the temporary file holds part of the build and the server holds back the rest.
  const bool downloading = eventually(
      [&] {
        const auto names = faults::namesIn(stage);
        std::error_code ec;
        return names.size() == 1 && names[0].rfind("dl-", 0) == 0 &&
               std::filesystem::file_size(stage + "/" + names[0], ec) == half.body.size();
      },
      20s);
  ASSERT_TRUE(downloading) << agent.Err();
  const auto sent = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(10s), 0) << agent.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);

  const auto msgs = messages(agent.Err());
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "agent stopped");
  EXPECT_NE(
      std::find(msgs.begin(), msgs.end(),
                std::string("auto-update: enabled (version ") + build::kVersion + ", 1 release key(s))"),
      msgs.end())
      << agent.Err();
  for (const auto& m : msgs) EXPECT_EQ(m.rfind("update staged: ", 0), std::string::npos) << m;
  EXPECT_EQ(server.Count("/manifest.json"), 1u);
  EXPECT_EQ(server.Count("/builds/agent"), 1u);
  EXPECT_EQ(faults::namesIn(stage), std::vector<std::string>{});
  server.Release();
  std::filesystem::remove_all(dir);
}

// Start-up enrollment, which a corrupt secret file sends the agent into, ends with status 1 when a
// signal interrupts its wait; the file is left as it was.
TEST(ExeFaults, SigtermDuringStartUpEnrollmentFails) {
  const std::string dir = makeTempDir("halvex-faults");
  const std::string secret = dir + "/secret.json";
  const std::string corrupt = R"({"v":1,"salt":"not base64!","nonce":"","ct":""})";
  std::ofstream(secret) << corrupt;
  FakeAuth auth([](const FakeAuth::Request& r) {
    if (r.target == "/enroll/start")
      return JSONReply(
          200,
          R"({"device_code":"DEV-FAULTS-1","user_code":"FLT-1","verification_uri":"https://v","interval":3600})");
    return JSONReply(202, "{}");
  });
  Proc agent(agentBin(), {},
             {"HX_BROKER_URL=ws://127.0.0.1:" + std::to_string(FakeAuth::ClosedPort()) + "/agent",
              "HX_AUTH_URL=" + auth.URL(), "HX_SECRET_BACKEND=file", "HX_SECRET_FILE=" + secret,
              "HTTP_PROXY=", "http_proxy="});
  ASSERT_TRUE(agent.WaitOut("Enter code: FLT-1", 20s)) << agent.Err();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(10s), 1) << agent.Err();
  const auto msgs = messages(agent.Err());
  ASSERT_FALSE(msgs.empty());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "device not enrolled \xE2\x80\x94 starting enrollment"),
            msgs.end());
  EXPECT_EQ(msgs.back(), "enrollment failed: context canceled");
  EXPECT_EQ(auth.Count("/enroll/poll"), 0u);
  EXPECT_EQ(readFile(secret), corrupt);
  EXPECT_EQ(faults::namesIn(dir), std::vector<std::string>{"secret.json"});
  std::filesystem::remove_all(dir);
}

// -enroll gets the token but cannot keep it: the failure is reported with status 1 and nothing is left
// beside the secret file's place.
TEST(ExeFaults, EnrollmentThatCannotStoreTheTokenFails) {
  faults::SmallDisk disk(64 * 1024);
  struct Case {
    std::string name;
    bool fullDisk;
    std::string wantSuffix;  // of the fatal line
  };
  const Case kCases[] = {
      {"secret file on a full disk", true, "o space left on device"},
      {"secret path is a directory", false, "s a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.fullDisk && !disk.skipReason().empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << disk.skipReason() << "\n";
      continue;
    }
    const std::string dir = c.fullDisk ? disk.dir() + "/halvex" : makeTempDir("halvex-faults");
    std::filesystem::create_directories(dir);
    const std::string secret = dir + "/secret.json";
    if (c.fullDisk) {
      disk.Fill();
    } else {
      std::filesystem::create_directory(secret);
    }
    FakeAuth auth([](const FakeAuth::Request& r) {
      if (r.target == "/enroll/start")
        return JSONReply(
            200,
            R"({"device_code":"DEV-FAULTS-2","user_code":"FLT-2","verification_uri":"https://v","interval":1})");
      return JSONReply(200, R"({"refresh_token":"RT-FAULTS-NOWHERE-TO-GO"})");
    });
    Proc agent(agentBin(), {"-enroll"},
               {"HX_AUTH_URL=" + auth.URL(), "HX_SECRET_BACKEND=file", "HX_SECRET_FILE=" + secret,
                "HTTP_PROXY=", "http_proxy="});
    ASSERT_EQ(agent.Wait(30s), 1) << agent.Err();
    const auto msgs = messages(agent.Err());
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().rfind("enrollment failed: ", 0), 0u) << agent.Err();
    EXPECT_TRUE(msgs.back().ends_with(c.wantSuffix)) << msgs.back();
    EXPECT_EQ(auth.Count("/enroll/poll"), 1u);
    // No temporary file; the directory in the secret file's place is untouched.
    EXPECT_EQ(faults::namesIn(dir),
              c.fullDisk ? std::vector<std::string>{} : std::vector<std::string>{"secret.json"});
    if (!c.fullDisk) {
      EXPECT_TRUE(std::filesystem::is_directory(secret));
      EXPECT_TRUE(faults::namesIn(secret).empty());
    }
    if (!c.fullDisk) std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace halvex::testing
