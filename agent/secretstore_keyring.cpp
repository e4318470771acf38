#include "agent/secretstore_keyring.h"

namespace halvex::agent {

Result<std::string> keyringStore::GetRefresh() {
  auto secret = client->Get(kKeyringService, key);
  if (!secret) return secret.error();
  return secret->value_or(std::string());
}

Status keyringStore::SetRefresh(const std::string& token) {
  return client->Set(kKeyringService, key, token);
}

bool keyringUsable(const std::string& key, dbus::SecretService& client) {
  const std::string canary = key + ".canary";
  if (!client.Set(kKeyringService, canary, "ok")) return false;
  auto read = client.Get(kKeyringService, canary);
  // A failed delete leaves the canary behind; the next probe replaces it and tries again.
  (void)client.Delete(kKeyringService, canary);
  return read && read->has_value() && **read == "ok";
}

}  // namespace halvex::agent
