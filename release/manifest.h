#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/bytes.h"

namespace halvex::json {
struct Value;
}

// Release manifests: the signed envelope, its verification against the build's release keys, version
// comparison and the choice of a build. Everything here is pure; time comes in as an argument.
namespace halvex::release {

// One build of a release.
struct Artifact {
  std::string OS;         // "os", compared exactly
  std::string Arch;       // "arch", compared exactly
  std::string URL;        // "url"
  std::string SHA256;     // "sha256", hexadecimal in either case
  std::int64_t Size = 0;  // "size", bytes
};

// The JSON object carried (base64) in the envelope's payload.
struct Manifest {
  std::string Version;
  std::string Channel;
  std::vector<Artifact> Artifacts;
  std::int64_t SignedAt = 0;
  std::int64_t ExpiresAt = 0;  // Unix seconds; accepted up to and including this second
};

// The envelope as served: the manifest bytes and an Ed25519 signature over exactly those bytes,
// both in padded standard base64 (CR and LF inside are skipped).
struct SignedManifest {
  std::string Payload;
  std::string Sig;
};

inline constexpr std::string_view kErrSignature = "release: signature does not verify";
inline constexpr std::string_view kErrNoExpiry = "release: manifest has no expiry bound";
inline constexpr std::string_view kErrExpired = "release: manifest expired (possible freeze/replay)";

// Reads an envelope from one parsed JSON value (an object, or null for an empty envelope). Member names
// match exactly, then without regard to case; unknown members are ignored; a wrong type fails.
Result<SignedManifest> DecodeSignedManifest(const json::Value& v);

// Reads a manifest from JSON text holding exactly one value, white space around it allowed.
Result<Manifest> DecodeManifest(std::string_view text);

// Checks the envelope: base64 of payload and sig, the signature under the first key (in order) that
// verifies, the manifest's JSON, then its expiry against now (whole seconds). The manifest is decoded
// only after a key has verified it.
Result<Manifest> Verify(std::span<const crypto::Bytes> pubs, const SignedManifest& env,
                        std::chrono::system_clock::time_point now);

struct Semver {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  bool Valid = false;  // false: all three numbers are 0
};

// "major.minor.patch" with an optional leading lower-case "v" and white space around; a pre-release or
// build suffix after the patch number ("-rc.1", "+build.7") is dropped.
Semver parseSemver(std::string_view text);

// True exactly when both versions parse and candidate is strictly greater than reference.
bool Newer(std::string_view candidate, std::string_view reference);

// The first artifact whose OS and Arch equal the names exactly.
std::optional<Artifact> ArtifactFor(const Manifest& m, std::string_view os, std::string_view arch);

// Removes Unicode white space at both ends (the same set for versions and key lists).
std::string_view TrimSpace(std::string_view s);

}  // namespace halvex::release
