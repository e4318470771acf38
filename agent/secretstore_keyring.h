#pragma once

#include <string>

#include "agent/secretstore.h"
#include "dbus/secret_service.h"

namespace halvex::agent {

// Service name of every keyring item of the agent.
inline constexpr const char* kKeyringService = "Halvex";

// The refresh token as the keyring item (service "Halvex", user `key`). Holds no lock: its callers
// serialise it (start-up, -enroll, the token manager). Blocking; see SecretStore.
class keyringStore final : public SecretStore {
 public:
  explicit keyringStore(std::string key, dbus::SecretService& client = dbus::SecretService::Session())
      : key(std::move(key)), client(&client) {}

  // No item: empty token and no error.
  Result<std::string> GetRefresh() override;
  Status SetRefresh(const std::string& token) override;

  const std::string key;

 private:
  dbus::SecretService* client;
};

// The canary probe: writes "ok" under key + ".canary", reads it back and deletes it (whatever the delete
// does); true exactly when the read returned "ok".
bool keyringUsable(const std::string& key, dbus::SecretService& client = dbus::SecretService::Session());

}  // namespace halvex::agent
