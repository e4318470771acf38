// The keyring store against a real gnome-keyring-daemon on a private session bus.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/secretstore.h"
#include "agent/secretstore_keyring.h"
#include "dbus/bus.h"
#include "dbus/secret_service.h"
#include "fakes/secrets.h"
#include "keyring/private_bus.h"
#include "keyring/test_support.h"

namespace halvex::agent {
namespace {

using testing::BusProbe;
using testing::EnvGuard;
using testing::LogCapture;
using testing::PrivateBus;
using Attrs = std::vector<std::pair<std::string, std::string>>;

// Items are searched for in this collection, and the attribute test checks each item's path starts
// with it plus a slash.
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

// Every test in the suite shares one private bus and keyring through the static members, started
// once per suite.
class GnomeKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new PrivateBus;
    // If the bus itself failed to start, the keyring is not attempted and the bus error is kept.
    if (!bus_->StartError().empty()) {
      startError_ = bus_->StartError();
      return;
    }
    // A start failure is stored rather than asserted, so each test fails in SetUp with the reason.
    if (auto st = bus_->StartGnomeKeyring("hx-test-login-password"); !st) startError_ = st.error().text;
  }
  static void TearDownTestSuite() {
    // Deleting the bus stops both daemons, checks their logs and removes the temporary directory.
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(startError_, "") << "the private keyring could not be started"; }

  // The items the keyring holds for a user name of the agent's service.
  static std::vector<std::string> itemsFor(const std::string& user) {
    // Opens its own connection, independent of the client the store uses, so it sees what the
    // keyring daemon holds.
    BusProbe probe(bus_->Address());
    auto items = probe.Search(kLogin, {{"username", user}, {"service", "Halvex"}});
    // A failed search fails the test without aborting and returns an empty list.
    EXPECT_TRUE(items) << items.error().text;
    return items ? *items : std::vector<std::string>{};
  }

  static PrivateBus* bus_;
  static std::string startError_;
};

PrivateBus* GnomeKeyring::bus_ = nullptr;
std::string GnomeKeyring::startError_;

TEST_F(GnomeKeyring, RoundTripsTokensAndReplacesTheOneItem) {
  dbus::Bus conn(bus_->Address());
  dbus::SecretService client(conn);
  keyringStore store("agent-roundtrip", client);
  LogCapture log;

  // Before any write the store reports success with an empty value rather than an error.
  auto none = store.GetRefresh();
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(*none, "");

  const std::string kTokens[] = {"rt_first.token", "caf\xC3\xA9 \xE6\x97\xA5 \x01\x7F", "",
                                 "rt_second.token"};
  // Each token is written then read back, and the item count must stay at one, so a write replaces
  // the item instead of adding one.
  for (const std::string& token : kTokens) {
    SCOPED_TRACE(token);
    fakes::RememberSecret(token);
    ASSERT_TRUE(store.SetRefresh(token));
    auto got = store.GetRefresh();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, token);
    EXPECT_EQ(itemsFor("agent-roundtrip").size(), 1u);
  }
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});  // the store itself never logs
}

TEST_F(GnomeKeyring, ItemCarriesTheSpecifiedAttributesAndLabel) {
  dbus::Bus conn(bus_->Address());
  dbus::SecretService client(conn);
  fakes::RememberSecret("rt_value");
  // The store is a temporary; the item it wrote remains in the keyring after it is gone.
  ASSERT_TRUE(keyringStore("8d3c0c5e-agent", client).SetRefresh("rt_value"));

  const auto items = itemsFor("8d3c0c5e-agent");
  ASSERT_EQ(items.size(), 1u);
  // rfind with position 0 is a starts-with test: the item must lie inside the login collection.
  EXPECT_EQ(items[0].rfind(std::string(kLogin) + "/", 0), 0u) << items[0];
  BusProbe probe(bus_->Address());
  auto attrs = probe.ItemAttributes(items[0]);
  ASSERT_TRUE(attrs) << attrs.error().text;
  // Sorting makes the comparison independent of the order in which the daemon returns attributes.
  std::sort(attrs->begin(), attrs->end());
  EXPECT_EQ(*attrs, (Attrs{{"service", "Halvex"}, {"username", "8d3c0c5e-agent"}}));
  auto label = probe.ItemLabel(items[0]);
  ASSERT_TRUE(label);
  EXPECT_EQ(*label, "Password for '8d3c0c5e-agent' on 'Halvex'");
  auto secret = probe.ItemSecret(items[0]);
  ASSERT_TRUE(secret) << secret.error().text;
  // gnome-keyring does not keep the content type (it answers "text/plain"); the fake service checks the
  // one that is sent.
  EXPECT_EQ(secret->second, "rt_value");
}

TEST_F(GnomeKeyring, ProbeSucceedsAndLeavesNoCanary) {
  dbus::Bus conn(bus_->Address());
  dbus::SecretService client(conn);
  // Afterwards neither the name with ".canary" appended nor the name itself may have an item left.
  EXPECT_TRUE(keyringUsable("agent-probe", client));
  EXPECT_TRUE(itemsFor("agent-probe.canary").empty());
  EXPECT_TRUE(itemsFor("agent-probe").empty());
}

TEST_F(GnomeKeyring, DeleteReportsWhetherAnItemWasThere) {
  dbus::Bus conn(bus_->Address());
  dbus::SecretService client(conn);
  // Uses the SecretService client directly: the first Delete reports true, the second false, and
  // Get then succeeds with an empty optional.
  ASSERT_TRUE(client.Set("Halvex", "agent-delete", "x"));
  auto first = client.Delete("Halvex", "agent-delete");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(*first);
  auto second = client.Delete("Halvex", "agent-delete");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(*second);
  auto gone = client.Get("Halvex", "agent-delete");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// The process-wide connection finds the session bus through the environment, as the executable does.
TEST_F(GnomeKeyring, NewSecretStoreChoosesTheKeyringOfTheSessionBus) {
  EnvGuard addr("DBUS_SESSION_BUS_ADDRESS", bus_->Address());
  // The backend variable is given no value so it does not take part in the store choice.
  EnvGuard backend("HX_SECRET_BACKEND", std::nullopt);
  // The file path lies under a directory that does not exist; the last check confirms choosing the
  // keyring created nothing there.
  const std::string path = bus_->Dir() + "/never/secret.json";
  LogCapture log;
  auto store = newSecretStore("agent-session", path);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"secret store: OS keyring"});
  // The cast confirms the concrete type, and key must hold the name passed in.
  auto* ks = dynamic_cast<keyringStore*>(store.get());
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(ks->key, "agent-session");
  fakes::RememberSecret("rt_session");
  ASSERT_TRUE(store->SetRefresh("rt_session"));
  auto got = store->GetRefresh();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "rt_session");
  EXPECT_EQ(itemsFor("agent-session").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(bus_->Dir() + "/never"));
}

}  // namespace
}  // namespace halvex::agent
