#pragma once

// The credentials that tests hand the agent (access tokens, refresh tokens, device codes), remembered
// process-wide as the fakes see them, so that every captured log can be checked for a leak. Header-only:
// every test binary has its own list whatever fakes it links.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace halvex::fakes {

namespace secrets_detail {
struct Registry {
  std::mutex mu;
  std::vector<std::string> known;
};
inline Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace secrets_detail

// Shorter values ("t", "RT", "D") are too common in ordinary text to tell a leak from a coincidence.
inline constexpr std::size_t kMinSecretSize = 4;

inline void RememberSecret(std::string_view secret) {
  if (secret.size() < kMinSecretSize) return;
  auto& r = secrets_detail::registry();
  std::lock_guard lock(r.mu);
  if (std::find(r.known.begin(), r.known.end(), secret) == r.known.end()) r.known.emplace_back(secret);
}

// Remembers the credential members of a JSON object as the agent and its peers exchange them: the
// hello's token, the auth service's access and refresh tokens and device code.
inline void RememberSecretsIn(std::string_view jsonText) {
  auto v = json::ParsePrefix(jsonText);
  if (!v || v->type != json::Type::object) return;
  for (const char* name : {"token", "access_token", "refresh_token", "device_code"}) {
    if (const json::Value* m = v->Find(name); m && m->type == json::Type::string) RememberSecret(m->str);
  }
}

// Remembers HX_ACCESS_TOKEN among "NAME=value" settings given to a child process.
inline void RememberSecretsInEnv(std::string_view name, std::string_view value) {
  if (name == "HX_ACCESS_TOKEN") RememberSecret(value);
}

// The remembered secrets that occur in text.
inline std::vector<std::string> LeakedSecrets(std::string_view text) {
  auto& r = secrets_detail::registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& s : r.known)
    if (text.find(s) != std::string_view::npos) out.push_back(s);
  return out;
}

// A test failure for each remembered secret found in a captured log.
inline void ExpectNoSecrets(std::string_view text, std::string_view where) {
  for (const auto& s : LeakedSecrets(text))
    ADD_FAILURE() << "a credential (" << s << ") appears in " << where;
}

}  // namespace halvex::fakes
