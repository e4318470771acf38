// The Secret Service client and the backend choice against a scripted service on a private bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/secretstore.h"
#include "agent/secretstore_keyring.h"
#include "dbus/bus.h"
#include "dbus/secret_service.h"
#include "keyring/fake_secret_service.h"
#include "keyring/private_bus.h"
#include "keyring/test_support.h"

namespace halvex::agent {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::FakeSecretService;
using testing::LogCapture;
using testing::PrivateBus;
using Calls = std::vector<std::string>;

// The collection paths that the client is expected to target.
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
constexpr const char* kAlias = "/org/freedesktop/secrets/aliases/default";

// A private bus, the fake on it, and a client of the code under test.
struct Rig {
  // Members are built in declaration order: bus first, then the fake and the client connection,
  // both on its address.
  explicit Rig(FakeSecretService::Script script = {}, dbus::SecretService::Options opts = {})
      : fake(bus.Address(), std::move(script)), conn(bus.Address()), client(conn, opts) {}

  // Tests assert this before any call, since either start can fail.
  bool ok() const { return bus.StartError().empty() && fake.StartError().empty(); }
  std::string why() const { return bus.StartError() + fake.StartError(); }

  // Calls with the numbered session, prompt and item paths of the fake replaced by placeholders.
  Calls calls() {
    // Each prefix plus the digits after it becomes a placeholder, e.g. ".../session/s12" becomes
    // "<session>". Expectations then don't depend on next_. The item prefix covers only the login
    // collection.
    const std::pair<std::string, std::string> kNumbered[] = {
        {"/org/freedesktop/secrets/session/s", "<session>"},
        {"/org/freedesktop/secrets/prompt/p", "<prompt>"},
        {std::string(kLogin) + "/i", "<item>"},
    };
    Calls out;
    for (std::string c : fake.Calls()) {
      for (const auto& [prefix, placeholder] : kNumbered) {
        // The search restarts from the beginning after each replacement. It ends because no
        // placeholder contains a prefix.
        for (auto at = c.find(prefix); at != std::string::npos; at = c.find(prefix)) {
          const auto end = c.find_first_not_of("0123456789", at + prefix.size());
          // If nothing but digits follows the prefix, the replacement runs to the end of the line.
          c.replace(at, (end == std::string::npos ? c.size() : end) - at, placeholder);
        }
      }
      out.push_back(c);
    }
    return out;
  }

  PrivateBus bus;
  FakeSecretService fake;
  dbus::Bus conn;
  dbus::SecretService client;
};

// Matches a prefix at position 0 of any line.
bool has(const Calls& calls, std::string_view prefix) {
  for (const auto& c : calls)
    if (c.rfind(prefix, 0) == 0) return true;
  return false;
}

// The exact line expected for agent-1's write: attributes in the order username then service, a
// plain session with no parameters, and replace=true.
const std::string kCreate = std::string("CreateItem ") + kLogin +
                            " label=Password for 'agent-1' on 'Halvex' attrs=username=agent-1,service=Halvex "
                            "session=<session> params=0 "
                            "type=text/plain; charset=utf8 replace=true";
const std::string kGetCollections = "Get org.freedesktop.Secret.Service.Collections";
const std::string kOpenSession = "OpenSession /org/freedesktop/secrets plain \"\"";
const std::string kUnlockLogin = std::string("Unlock /org/freedesktop/secrets ") + kLogin;
const std::string kSearch = std::string("SearchItems ") + kLogin + " username=agent-1,service=Halvex";

// A write opens its session before listing collections. A read searches first, then opens a
// session and unlocks the found item. A delete uses no session. Each session that is opened gets
// closed.
TEST(SecretServiceCalls, WriteReadAndDeleteInTheirOrder) {
  Rig rig;
  ASSERT_TRUE(rig.ok()) << rig.why();
  keyringStore store("agent-1", rig.client);

  ASSERT_TRUE(store.SetRefresh("rt_1"));
  EXPECT_EQ(rig.calls(), (Calls{kOpenSession, kGetCollections, kUnlockLogin, kCreate, "Close <session>"}));

  rig.fake.ClearCalls();
  auto got = store.GetRefresh();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "rt_1");
  EXPECT_EQ(rig.calls(), (Calls{kGetCollections, kUnlockLogin, kSearch, kOpenSession,
                                "Unlock /org/freedesktop/secrets <item>", "GetSecret <item> <session>",
                                "Close <session>"}));

  rig.fake.ClearCalls();
  auto deleted = rig.client.Delete("Halvex", "agent-1");
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(rig.calls(), (Calls{kGetCollections, kUnlockLogin, kSearch, "Delete <item>"}));

  // Nothing left: not found, which is neither an error nor a second session.
  rig.fake.ClearCalls();
  // Once the item is gone, a read gives an empty string after the search and opens no session. A
  // second Delete returns false rather than an error.
  auto again = store.GetRefresh();
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, "");
  EXPECT_EQ(rig.calls(), (Calls{kGetCollections, kUnlockLogin, kSearch}));
  auto deleteNone = rig.client.Delete("Halvex", "agent-1");
  ASSERT_TRUE(deleteNone);
  EXPECT_FALSE(*deleteNone);
}

// Two writes leave a single item. The second secret, with a NUL and 0xff, comes back byte for
// byte, and paramsSize 0 shows plain sessions carry no parameters.
TEST(SecretServiceCalls, ReplaceKeepsOneItemWithTheLastSecret) {
  Rig rig;
  ASSERT_TRUE(rig.ok()) << rig.why();
  keyringStore store("agent-1", rig.client);
  ASSERT_TRUE(store.SetRefresh("rt_a"));
  ASSERT_TRUE(store.SetRefresh(std::string("rt_b\0\xff", 6)));
  const auto items = rig.fake.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, std::string("rt_b\0\xff", 6));
  EXPECT_EQ(items[0].paramsSize, 0u);
  auto got = store.GetRefresh();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string("rt_b\0\xff", 6));
}

// When login isn't listed, both the unlock and the create go to the default alias.
TEST(SecretServiceCalls, DefaultAliasWhenNoLoginCollectionIsListed) {
  FakeSecretService::Script s;
  s.listLogin = false;
  Rig rig(s);
  ASSERT_TRUE(rig.ok()) << rig.why();
  ASSERT_TRUE(keyringStore("agent-1", rig.client).SetRefresh("rt"));
  const auto calls = rig.calls();
  EXPECT_TRUE(has(calls, std::string("Unlock /org/freedesktop/secrets ") + kAlias));
  EXPECT_TRUE(has(calls, std::string("CreateItem ") + kAlias + " "));
  EXPECT_FALSE(has(calls, std::string("CreateItem ") + kLogin));
}

TEST(SecretServiceCalls, RemoteErrorsKeepTheirNameAndMessage) {
  FakeSecretService::Script s;
  s.fail["SearchItems"] = {"org.freedesktop.Secret.Error.IsLocked", "collection is locked"};
  Rig rig(s);
  ASSERT_TRUE(rig.ok()) << rig.why();
  auto got = keyringStore("agent-1", rig.client).GetRefresh();
  ASSERT_FALSE(got);
  // A scripted error must appear as "name: message" in the error text.
  EXPECT_NE(got.error().text.find("org.freedesktop.Secret.Error.IsLocked: collection is locked"),
            std::string::npos)
      << got.error().text;
}

TEST(SecretServiceCalls, SecretsNeverReachErrorTexts) {
  FakeSecretService::Script s;
  s.fail["CreateItem"] = {"org.freedesktop.Secret.Error.NotSupported", "refused"};
  Rig rig(s);
  ASSERT_TRUE(rig.ok()) << rig.why();
  auto st = keyringStore("agent-1", rig.client).SetRefresh("rt_very_secret_value");
  ASSERT_FALSE(st);
  // The secret must not appear in the error text of a failed write.
  EXPECT_EQ(st.error().text.find("rt_very_secret_value"), std::string::npos);
}

// Each case seeds the item so get and delete find it, then clears the calls. The prompt check
// allows the unlockResult cases, in which no Prompt is called. wantError is a substring of the
// expected error.
TEST(SecretServicePrompts, OutcomesDecideTheOperation) {
  enum class Op { set, get, del };
  struct Case {
    std::string name;
    FakeSecretService::Script script;
    Op op;
    std::string wantError;  // empty: success
  };
  auto script = [](auto edit) {
    FakeSecretService::Script s;
    edit(s);
    return s;
  };
  const Case kCases[] = {
      {"unlock prompt completes", script([](auto& s) { s.unlockPrompt = true; }), Op::set, ""},
      {"unlock prompt completes for a read", script([](auto& s) { s.unlockPrompt = true; }), Op::get, ""},
      {"unlock prompt dismissed", script([](auto& s) { s.unlockPrompt = true, s.dismiss = true; }), Op::set,
       "dismissed"},
      {"unlock prompt unlocks another collection", script([](auto& s) {
         // The comma operator sets both fields in one statement.
         s.unlockPrompt = true, s.unlockResult = "/org/freedesktop/secrets/collection/other";
       }),
       Op::set, "failed to unlock"},
      {"immediate unlock of another collection",
       script([](auto& s) { s.unlockResult = "/org/freedesktop/secrets/collection/other"; }), Op::get,
       "failed to unlock"},
      {"create prompt completes", script([](auto& s) { s.createPrompt = true; }), Op::set, ""},
      {"create prompt dismissed", script([](auto& s) { s.createPrompt = true, s.dismiss = true; }), Op::set,
       "dismissed"},
      {"delete prompt completes", script([](auto& s) { s.deletePrompt = true; }), Op::del, ""},
      {"delete prompt dismissed", script([](auto& s) { s.deletePrompt = true, s.dismiss = true; }), Op::del,
       "dismissed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig scripted(c.script);
    ASSERT_TRUE(scripted.ok()) << scripted.why();
    scripted.fake.Seed(kLogin, {{"username", "agent-1"}, {"service", "Halvex"}}, "rt");
    scripted.fake.ClearCalls();
    Status st;
    if (c.op == Op::set) st = scripted.client.Set("Halvex", "agent-1", "rt");
    if (c.op == Op::get) {
      auto r = scripted.client.Get("Halvex", "agent-1");
      // Get and Delete results are converted to Status so a single check covers all three
      // operations.
      st = r ? Status() : Status(r.error());
    }
    if (c.op == Op::del) {
      auto r = scripted.client.Delete("Halvex", "agent-1");
      st = r ? Status() : Status(r.error());
      if (r) {
        EXPECT_TRUE(*r);
      }
    }
    const bool prompted = has(scripted.calls(), "Prompt <prompt> window=\"\"");
    EXPECT_TRUE(prompted || c.script.unlockResult) << "no prompt was shown";
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().text;
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text.find(c.wantError), std::string::npos) << st.error().text;
    }
  }
}

TEST(SecretServicePrompts, ServiceLeavingDuringAPromptEndsTheWait) {
  FakeSecretService::Script s;
  s.unlockPrompt = true;
  s.promptNeverCompletes = true;
  Rig rig(s);
  ASSERT_TRUE(rig.ok()) << rig.why();
  // The prompt never completes, so Set must still be blocked 200 ms after Prompt arrives. Stopping
  // the fake closes its connection, and Set must then fail with "left the bus" within 10 s.
  auto pending = std::async(std::launch::async, [&] { return rig.client.Set("Halvex", "agent-1", "rt"); });
  ASSERT_TRUE(rig.fake.WaitForCall("Prompt "));
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "the prompt was not waited for";
  rig.fake.Stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto st = pending.get();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("left the bus"), std::string::npos) << st.error().text;
}

TEST(SecretServiceTimeouts, PromptAndCallLimitsAreInjectable) {
  struct Case {
    std::string name;
    FakeSecretService::Script script;
    dbus::SecretService::Options opts;
  };
  FakeSecretService::Script neverCompletes;
  neverCompletes.unlockPrompt = true;
  neverCompletes.promptNeverCompletes = true;
  FakeSecretService::Script hangs;
  hangs.hang = {"OpenSession"};
  // The prompt case puts its 200 ms limit in the second option and the call case in the first.
  // Each Set must fail after 150 ms and before 5 s.
  const Case kCases[] = {
      {"prompt", neverCompletes, {std::chrono::seconds(25), 200ms}},
      {"call", hangs, {200ms, {}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.script, c.opts);
    ASSERT_TRUE(rig.ok()) << rig.why();
    const auto start = std::chrono::steady_clock::now();
    auto st = rig.client.Set("Halvex", "agent-1", "rt");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(st);
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 5s);
  }
}

TEST(KeyringProbe, TrueOnlyForAnExactOkReadBack) {
  struct Case {
    std::string name;
    FakeSecretService::Script script;
    bool want;
    int searches;       // one for the read, one for the delete
    bool deleteCalled;  // the item's Delete was reached
  };
  auto failing = [](std::string member) {
    FakeSecretService::Script s;
    s.fail[member] = {"org.freedesktop.DBus.Error.Failed", "scripted failure"};
    return s;
  };
  auto reading = [](std::string value) {
    FakeSecretService::Script s;
    s.readValue = std::move(value);
    return s;
  };
  // The near misses "ok ", "OK" and "" make the probe false. A failed Delete still gives true.
  // After a failed search, a second search for the delete still runs, but Delete is never reached.
  // A failed write or session stops everything before any search.
  const Case kCases[] = {
      {"working keyring", {}, true, 2, true},
      {"read returns ok with a blank", reading("ok "), false, 2, true},
      {"read returns OK", reading("OK"), false, 2, true},
      {"read returns nothing", reading(""), false, 2, true},
      {"read fails", failing("GetSecret"), false, 2, true},
      {"search fails: the delete is still tried", failing("SearchItems"), false, 2, false},
      {"delete fails", failing("Delete"), true, 2, true},
      {"write fails: nothing more", failing("CreateItem"), false, 0, false},
      {"session refused: nothing more", failing("OpenSession"), false, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.script);
    ASSERT_TRUE(rig.ok()) << rig.why();
    EXPECT_EQ(keyringUsable("agent-7", rig.client), c.want);
    const auto calls = rig.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& l) { return l.rfind("SearchItems", 0) == 0; }),
              c.searches);
    EXPECT_EQ(has(calls, "Delete "), c.deleteCalled);
  }

  // The canary's name and value, and nothing left behind.
  Rig rig;
  ASSERT_TRUE(rig.ok()) << rig.why();
  ASSERT_TRUE(keyringUsable("agent-7", rig.client));
  EXPECT_TRUE(has(rig.calls(), std::string("CreateItem ") + kLogin +
                                   " label=Password for 'agent-7.canary' on 'Halvex'"
                                   " attrs=username=agent-7.canary,service=Halvex"));
  // A successful probe deletes its canary, so no item is left.
  EXPECT_TRUE(rig.fake.Items().empty()) << "the canary stays behind";
}

// What newSecretStore picks for each HX_SECRET_BACKEND, and the one line it logs.
TEST(Selection, BackendChoiceTable) {
  enum class Kind { file, keyring };
  struct Case {
    std::optional<std::string> env;
    bool keyringWorks;
    Kind want;
    std::string line;  // "%s" is the path
    // traffic says whether the fake received any call while the store was chosen.
    bool traffic;
  };
  const std::string unavailable = "secret store: keyring unavailable \xE2\x80\x94 using encrypted file %s";
  // Only the exact values "file" and "keyring" force a backend. Case or white-space variants and
  // "auto" act like unset and run the probe. Forced choices send no traffic, and a forced keyring
  // is used even when the probe would fail.
  const Case kCases[] = {
      {std::nullopt, true, Kind::keyring, "secret store: OS keyring", true},
      {"", true, Kind::keyring, "secret store: OS keyring", true},
      {std::nullopt, false, Kind::file, unavailable, true},
      {"file", true, Kind::file, "secret store: encrypted file %s (forced)", false},
      {"keyring", false, Kind::keyring, "secret store: OS keyring (forced)", false},
      {"File", true, Kind::keyring, "secret store: OS keyring", true},
      {"FILE", true, Kind::keyring, "secret store: OS keyring", true},
      {" file", true, Kind::keyring, "secret store: OS keyring", true},
      {"file ", true, Kind::keyring, "secret store: OS keyring", true},
      {"Keyring", false, Kind::file, unavailable, true},
      {"keyring\n", false, Kind::file, unavailable, true},
      {" keyring", false, Kind::file, unavailable, true},
      {"auto", false, Kind::file, unavailable, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env ? "\"" + *c.env + "\"" : "unset");
    FakeSecretService::Script s;
    // A read returning "not ok" makes the probe fail while every other call works.
    if (!c.keyringWorks) s.readValue = "not ok";
    Rig rig(s);
    ASSERT_TRUE(rig.ok()) << rig.why();
    EnvGuard env("HX_SECRET_BACKEND", c.env);
    const std::string path = rig.bus.Dir() + "/state/secret.json";
    LogCapture log;
    auto store = newSecretStoreWith("agent-9", path, rig.client);
    ASSERT_NE(store, nullptr);
    std::string line = c.line;
    // %s in the expected line is replaced by this case's path.
    if (auto at = line.find("%s"); at != std::string::npos) line.replace(at, 2, path);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{line});
    if (c.want == Kind::file) {
      auto* fs = dynamic_cast<fileStore*>(store.get());
      ASSERT_NE(fs, nullptr);
      EXPECT_EQ(fs->Path(), path);
    } else {
      auto* ks = dynamic_cast<keyringStore*>(store.get());
      ASSERT_NE(ks, nullptr);
      EXPECT_EQ(ks->key, "agent-9");
    }
    EXPECT_EQ(!rig.fake.Calls().empty(), c.traffic);
    // Choosing creates nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(rig.bus.Dir() + "/state"));
  }
}

// An empty agent id gives the key "refresh-token", and its canary is "refresh-token.canary".
TEST(Selection, EmptyAgentIdUsesTheRefreshTokenKey) {
  Rig rig;
  ASSERT_TRUE(rig.ok()) << rig.why();
  EnvGuard env("HX_SECRET_BACKEND", std::nullopt);
  LogCapture log;
  auto store = newSecretStoreWith("", rig.bus.Dir() + "/secret.json", rig.client);
  auto* ks = dynamic_cast<keyringStore*>(store.get());
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(ks->key, "refresh-token");
  EXPECT_TRUE(has(rig.calls(), std::string("CreateItem ") + kLogin +
                                   " label=Password for 'refresh-token.canary' on 'Halvex'"
                                   " attrs=username=refresh-token.canary,service=Halvex"));
}

TEST(NoSessionBus, ProbeFailsAndForcedKeyringFailsOnFirstUse) {
  PrivateBus dir;  // only for its directory; nobody listens at the address below
  // Connecting to a socket that doesn't exist makes the probe false. The default choice falls back
  // to the file. A forced keyring is still built, and both reading and writing fail with "connect
  // to the session bus".
  const std::string nowhere = "unix:path=" + dir.Dir() + "/no-bus-here";
  dbus::Bus conn(nowhere);
  dbus::SecretService client(conn);
  EXPECT_FALSE(keyringUsable("agent-1", client));

  {
    EnvGuard env("HX_SECRET_BACKEND", std::nullopt);
    LogCapture log;
    auto store = newSecretStoreWith("agent-1", "/var/lib/hx/secret.json", client);
    EXPECT_NE(dynamic_cast<fileStore*>(store.get()), nullptr);
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"secret store: keyring unavailable \xE2\x80\x94 using encrypted file "
                                       "/var/lib/hx/secret.json"});
  }
  {
    EnvGuard env("HX_SECRET_BACKEND", "keyring");
    LogCapture log;
    auto store = newSecretStoreWith("agent-1", "/var/lib/hx/secret.json", client);
    ASSERT_NE(dynamic_cast<keyringStore*>(store.get()), nullptr);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"secret store: OS keyring (forced)"});
    auto got = store->GetRefresh();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text.find("connect to the session bus"), std::string::npos) << got.error().text;
    EXPECT_FALSE(store->SetRefresh("rt"));
  }
}

// The executable's own path: the session bus named by the environment, here one that does not exist.
TEST(NoSessionBus, NewSecretStoreFallsBackToTheFile) {
  PrivateBus dir;
  EnvGuard addr("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.Dir() + "/no-bus-here");
  EnvGuard runtime("XDG_RUNTIME_DIR", dir.Dir() + "/home");
  EnvGuard env("HX_SECRET_BACKEND", std::nullopt);
  LogCapture log;
  // newSecretStore connects through DBUS_SESSION_BUS_ADDRESS, which here names a socket that
  // doesn't exist, so it must pick the file store at the given path and log the fallback line.
  auto store = newSecretStore("agent-1", dir.Dir() + "/secret.json");
  auto* fs = dynamic_cast<fileStore*>(store.get());
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->Path(), dir.Dir() + "/secret.json");
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"secret store: keyring unavailable \xE2\x80\x94 using encrypted "
                                     "file " +
                                     dir.Dir() + "/secret.json"});
}

// Set, Get and the probe must share one sender, meaning one connection. After the daemon restarts,
// the old connection is closed, yet Set on the same client succeeds on a new fake. That fake
// starts empty, so it ends up holding exactly one item.
TEST(Connection, OneConnectionReusedAndReopenedAfterItCloses) {
  PrivateBus bus;
  ASSERT_EQ(bus.StartError(), "");
  dbus::Bus conn(bus.Address());
  dbus::SecretService client(conn);
  std::set<std::string> firstSenders;
  {
    FakeSecretService fake(bus.Address(), {});
    ASSERT_EQ(fake.StartError(), "");
    ASSERT_TRUE(client.Set("Halvex", "agent-1", "rt"));
    ASSERT_TRUE(client.Get("Halvex", "agent-1"));
    ASSERT_TRUE(keyringUsable("agent-1", client));
    firstSenders = fake.Senders();
    EXPECT_EQ(firstSenders.size(), 1u) << "every operation should share one connection";
  }
  ASSERT_TRUE(bus.RestartDaemon());
  FakeSecretService fake(bus.Address(), {});
  ASSERT_EQ(fake.StartError(), "");
  auto st = client.Set("Halvex", "agent-1", "rt2");
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(fake.Items().size(), 1u);
}

}  // namespace
}  // namespace halvex::agent
