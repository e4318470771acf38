#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "release/manifest.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace halvex::fakes {

// An Ed25519 release key made for one test, standing in for the release team's signing key.
class ReleaseSigner {
 public:
  ReleaseSigner();                                                   // a fresh random key
  explicit ReleaseSigner(const std::array<std::uint8_t, 32>& seed);  // a fixed key (fuzzing)
  ~ReleaseSigner();
  ReleaseSigner(const ReleaseSigner&) = delete;
  ReleaseSigner& operator=(const ReleaseSigner&) = delete;

  crypto::Bytes Public() const;
  // 64 bytes over exactly msg.
  crypto::Bytes Sign(std::string_view msg) const;
  // The envelope for the payload text, both fields in padded standard base64.
  release::SignedManifest Envelope(std::string_view payload) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

// The envelope as a server sends it: {"payload":"...","sig":"..."}.
std::string EnvelopeJSON(const release::SignedManifest& env);

struct ManifestArtifact {
  std::string os = "linux";
  std::string arch = "amd64";
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
};

// Manifest JSON text with the given members (version escaped as a JSON string).
std::string ManifestJSON(std::string_view version, const std::vector<ManifestArtifact>& artifacts,
                         std::int64_t expiresAt, std::string_view channel = "stable",
                         std::int64_t signedAt = 1);

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace halvex::fakes
