/*
 * Provides test signing material for release manifests. ReleaseSigner holds one Ed25519 key in
 * OpenSSL, generated from random or given 32-byte seeds. It exports the 32-byte public key and
 * makes 64-byte signatures. Envelope base64-encodes a payload and its signature, which
 * EnvelopeJSON wraps as a server sends it. ManifestJSON writes the manifest text that gets signed,
 * and Sha256Hex gives the digest an artifact entry carries.
 */
#include "fakes/release_signer.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "crypto/encoding.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "json/json.h"

namespace halvex::fakes {

ReleaseSigner::ReleaseSigner() {
  auto seed = crypto::RandomBytes(32);
  if (!seed) throw std::runtime_error(seed.error().text);
  // The 32 random bytes serve directly as the raw Ed25519 private key.
  key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size());
  if (key_ == nullptr) throw std::runtime_error("ed25519 key generation failed");
}

// The same seed always yields the same key pair, so a test can match a public key compiled into a
// build.
ReleaseSigner::ReleaseSigner(const std::array<std::uint8_t, 32>& seed) {
  key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key_ == nullptr) throw std::runtime_error("ed25519 key generation failed");
}

ReleaseSigner::~ReleaseSigner() {
  EVP_PKEY_free(key_);
}

crypto::Bytes ReleaseSigner::Public() const {
  crypto::Bytes pub(32);
  std::size_t len = pub.size();
  // len goes in as the buffer size and comes back as the bytes written; anything but 32 is treated
  // as failure.
  if (EVP_PKEY_get_raw_public_key(key_, pub.data(), &len) != 1 || len != 32) {
    throw std::runtime_error("ed25519 public key export failed");
  }
  return pub;
}

crypto::Bytes ReleaseSigner::Sign(std::string_view msg) const {
  crypto::Bytes sig(64);
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 signs in one shot with no separate digest, so the digest argument is null and the
  // whole message goes to EVP_DigestSign; ctx is freed before any throw.
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                  EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()),
                                 msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) throw std::runtime_error("ed25519 signing failed");
  return sig;
}

release::SignedManifest ReleaseSigner::Envelope(std::string_view payload) const {
  // The signature covers the raw payload text, not its base64 form.
  return {crypto::Base64Encode(payload), crypto::Base64Encode(Sign(payload))};
}

std::string EnvelopeJSON(const release::SignedManifest& env) {
  std::string out = "{\"payload\":";
  json::AppendString(out, env.Payload);
  out += ",\"sig\":";
  json::AppendString(out, env.Sig);
  out += "}";
  return out;
}

std::string ManifestJSON(std::string_view version, const std::vector<ManifestArtifact>& artifacts,
                         std::int64_t expiresAt, std::string_view channel, std::int64_t signedAt) {
  // Members come out in a fixed order: version, channel, artifacts, signed_at, expires_at.
  std::string out = "{\"version\":";
  json::AppendString(out, version);
  out += ",\"channel\":";
  json::AppendString(out, channel);
  out += ",\"artifacts\":[";
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const ManifestArtifact& a = artifacts[i];
    // A comma goes only between artifact objects, so an empty list gives "[]".
    if (i > 0) out += ",";
    out += "{\"os\":";
    json::AppendString(out, a.os);
    out += ",\"arch\":";
    json::AppendString(out, a.arch);
    out += ",\"url\":";
    json::AppendString(out, a.url);
    out += ",\"sha256\":";
    json::AppendString(out, a.sha256);
    out += ",\"size\":";
    json::AppendInt(out, a.size);
    out += "}";
  }
  out += "],\"signed_at\":";
  json::AppendInt(out, signedAt);
  out += ",\"expires_at\":";
  json::AppendInt(out, expiresAt);
  out += "}";
  return out;
}

std::string Sha256Hex(std::string_view data) {
  auto d = crypto::Sha256(data);
  if (!d) throw std::runtime_error(d.error().text);
  return crypto::HexEncode(*d);
}

}  // namespace halvex::fakes
