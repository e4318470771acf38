/*
 * Decodes and checks signed release manifests. Verify decodes the base64 payload and signature of
 * an envelope read by DecodeSignedManifest, accepts the payload once any listed Ed25519 key
 * verifies it, and only then passes the bytes to DecodeManifest and checks the expiry against the
 * supplied time. DecodeManifest reads fields through json::Fields, and decodeArtifact reports each
 * artifact's failure into that same outer Fields so the loop stops at the first one. parseSemver
 * and Newer compare dotted versions after TrimSpace, and ArtifactFor picks a build by OS and
 * architecture.
 */
#include "release/manifest.h"

#include <charconv>
#include <cstdint>

#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "json/json.h"

namespace halvex::release {
namespace {

// Names a JSON type for error text; the return after the switch covers values outside the enum.
const char* typeName(json::Type t) {
  switch (t) {
    case json::Type::null:
      return "null";
    case json::Type::boolean:
      return "bool";
    case json::Type::number:
      return "number";
    case json::Type::string:
      return "string";
    case json::Type::array:
      return "array";
    case json::Type::object:
      return "object";
  }
  return "value";
}

// Records decode from an object; null decodes to the empty record, anything else is a type error.
bool isRecord(const json::Value& v) {
  return v.type == json::Type::object || v.type == json::Type::null;
}

// Errors go into the caller's Fields instead of a return value, so DecodeManifest's loop can stop
// on f.ok() and report through one path.
void decodeArtifact(const json::Value& v, Artifact& a, json::Fields& outer) {
  if (!isRecord(v)) {
    outer.Fail(std::string("json: cannot unmarshal ") + typeName(v.type) + " into artifact");
    return;
  }
  json::Fields f(v);
  f.Str("os", a.OS).Str("arch", a.Arch).Str("url", a.URL).Str("sha256", a.SHA256).Int("size", a.Size);
  // Forwards the inner failure into outer, which is how DecodeManifest learns that this element
  // failed.
  if (!f.ok()) outer.Fail(f.error());
}

// Reads one decimal integer: optional sign, digits (leading zeros allowed), within int64.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The digit scan refuses a second sign, as in "+-5", blanks or any other byte before from_chars
  // sees the text; an empty text has already failed above.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed unsigned so that the magnitude of INT64_MIN, one more than INT64_MAX, still fits; a
  // value beyond uint64 makes from_chars report an error.
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = INT64_MAX;
  if (negative) {
    // 0 - v wraps in unsigned arithmetic and the cast takes it back: for "-5", v = 5, 0 - 5 is
    // 2^64 - 5, and the cast gives -5; for v = kMax + 1 it gives INT64_MIN.
    if (v > kMax + 1) return std::nullopt;
    return v == 0 ? 0 : static_cast<std::int64_t>(0 - v);
  }
  if (v > kMax) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Unicode white space as UTF-8: returns the length of the space sequence that starts (or, with
// fromEnd, ends) the text, or 0.
std::size_t spaceAt(std::string_view s, bool fromEnd) {
  // Each sequence is compared whole, so a partial multi-byte sequence at the edge matches nothing
  // and stays in place.
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = fromEnd ? s.back() : s.front();
  // The blank and the bytes from tab to carriage return are the one-byte spaces.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view m : kMulti) {
    if (fromEnd ? s.ends_with(m) : s.starts_with(m)) return m.size();
  }
  return 0;
}

}  // namespace

// Strips repeatedly because spaceAt measures one sequence at a time. Example: "\t x \r\n" loses
// the tab and blank at the front, then the line feed, carriage return and blank at the back,
// leaving "x".
std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceAt(s, true)) s.remove_suffix(n);
  return s;
}

// Anything but an object or null fails with the JSON type in the message.
Result<SignedManifest> DecodeSignedManifest(const json::Value& v) {
  if (!isRecord(v))
    return Error(std::string("json: cannot unmarshal ") + typeName(v.type) + " into envelope");
  SignedManifest env;
  json::Fields f(v);
  f.Str("payload", env.Payload).Str("sig", env.Sig);
  if (!f.ok()) return Error(f.error());
  return env;
}

Result<Manifest> DecodeManifest(std::string_view text) {
  std::string err;
  // json::Parse reports its failure through err, which gets the release prefix so callers see
  // where it came from.
  auto v = json::Parse(text, &err);
  if (!v) return Error("release: manifest: " + err);
  if (!isRecord(*v)) {
    return Error(std::string("release: manifest: json: cannot unmarshal ") + typeName(v->type) +
                 " into manifest");
  }
  Manifest m;
  json::Fields f(*v);
  f.Str("version", m.Version)
      .Str("channel", m.Channel)
      .Int("signed_at", m.SignedAt)
      .Int("expires_at", m.ExpiresAt);
  // When f.Get yields nothing, the artifacts list stays empty and decoding goes on.
  if (const json::Value* arts = f.Get("artifacts")) {
    if (arts->type != json::Type::array) {
      f.Fail(std::string("json: cannot unmarshal ") + typeName(arts->type) + " into artifacts");
    } else {
      // Sized first so each element is decoded in place; a failed element stops the loop, and the
      // error return then discards m with its partly filled list.
      m.Artifacts.resize(arts->items.size());
      for (std::size_t i = 0; i < arts->items.size() && f.ok(); ++i)
        decodeArtifact(arts->items[i], m.Artifacts[i], f);
    }
  }
  if (!f.ok()) return Error("release: manifest: " + f.error());
  return m;
}

Result<Manifest> Verify(std::span<const crypto::Bytes> pubs, const SignedManifest& env,
                        std::chrono::system_clock::time_point now) {
  // Both fields are decoded before any key is tried, so bad base64 is reported as such and not as
  // a signature failure.
  auto payload = crypto::Base64DecodeSkipLines(env.Payload);
  if (!payload) return Error("release: payload: " + payload.error().text);
  auto sig = crypto::Base64DecodeSkipLines(env.Sig);
  if (!sig) return Error("release: sig: " + sig.error().text);

  bool verified = false;
  // Keys are tried in order and the first success ends the loop; an empty pubs span leaves
  // verified false and gives kErrSignature.
  for (const crypto::Bytes& pub : pubs) {
    // Ed25519Verify refuses keys that are not 32 bytes and signatures that are not 64.
    if (crypto::Ed25519Verify(pub, *payload, *sig)) {
      verified = true;
      break;
    }
  }
  if (!verified) return Error(std::string(kErrSignature));

  // Decoded only after verification, so bytes no key has signed never reach the JSON parser.
  auto m = DecodeManifest(crypto::ToString(*payload));
  if (!m) return m.error();
  // Zero or negative counts as no bound, which includes a manifest whose expires_at member is
  // absent and stays 0.
  if (m->ExpiresAt <= 0) return Error(std::string(kErrNoExpiry));
  const std::int64_t nowSec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Strictly less, so the named second still passes: with ExpiresAt 100, a now of 100.9 s floors
  // to 100 and is accepted, while 101.0 s fails.
  if (m->ExpiresAt < nowSec) return Error(std::string(kErrExpired));
  return m;
}

Semver parseSemver(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);

  const std::size_t dot1 = s.find('.');
  if (dot1 == std::string_view::npos) return {};
  const std::size_t dot2 = s.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return {};
  std::string_view parts[3] = {s.substr(0, dot1), s.substr(dot1 + 1, dot2 - dot1 - 1), s.substr(dot2 + 1)};
  if (std::size_t cut = parts[2].find_first_of("-+"); cut != std::string_view::npos) {
    parts[2] = parts[2].substr(0, cut);
  }

  std::int64_t nums[3];
  for (int i = 0; i < 3; ++i) {
    auto n = parseDecimal(parts[i]);
    // An empty part, as in "1..3", fails in parseDecimal. Any failure returns the default Semver,
    // with Valid false and all numbers 0.
    if (!n || *n < 0) return {};
    nums[i] = *n;
  }
  return Semver{nums[0], nums[1], nums[2], true};
}

// Compares major, then minor, then patch. Example: "1.10.0" against "1.9.9" ties on 1, then 10 > 9
// gives true. Equal versions give false.
bool Newer(std::string_view candidate, std::string_view reference) {
  const Semver a = parseSemver(candidate);
  const Semver b = parseSemver(reference);
  if (!a.Valid || !b.Valid) return false;
  if (a.Major != b.Major) return a.Major > b.Major;
  if (a.Minor != b.Minor) return a.Minor > b.Minor;
  return a.Patch > b.Patch;
}

// Returns a copy, and the earliest matching entry wins when several share OS and Arch.
std::optional<Artifact> ArtifactFor(const Manifest& m, std::string_view os, std::string_view arch) {
  for (const Artifact& a : m.Artifacts) {
    if (a.OS == os && a.Arch == arch) return a;
  }
  return std::nullopt;
}

}  // namespace halvex::release
