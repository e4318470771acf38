/*
 * Tests release::Verify, which takes trusted public keys, an envelope holding a base64 payload and
 * signature, and the current time. It base64-decodes the payload and then the signature. Next it
 * checks the signature over the exact payload bytes against each key, then parses the manifest
 * JSON and enforces its expiry. Envelopes come from a fake signer and the clock is fixed, so each
 * stage's exact error text can be pinned. DecodeSignedManifest, and ArtifactFor's choice of the
 * first exact OS and architecture match, are covered at the end.
 */
#include "release/manifest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "crypto/encoding.h"
#include "fakes/release_signer.h"
#include "json/json.h"

namespace halvex::release {
namespace {

using namespace std::chrono_literals;
using fakes::ReleaseSigner;
using Clock = std::chrono::system_clock;

// A fixed Unix time in seconds, so expiry cases compare against a known instant instead of the
// wall clock.
constexpr std::int64_t kNow = 1'900'000'000;

// Builds the time point sec seconds after the epoch plus a sub-second offset. A negative sec gives
// times before the epoch; for example at(-1, 500ms) is half a second before it.
Clock::time_point at(std::int64_t sec, std::chrono::milliseconds extra = 0ms) {
  return Clock::time_point(std::chrono::seconds(sec)) + extra;
}

// One linux/amd64 artifact with only the expiry varying, for the tests that care about the
// signature or the clock.
std::string manifestWithExpiry(std::int64_t expires) {
  return fakes::ManifestJSON("1.4.0", {{"linux", "amd64", "https://r.example/a", "ab", 10}}, expires);
}

// Inserts what before every every-th character, never at the start or end, to wrap base64 text.
// For example inject("abcdef", "\n", 2) gives "ab\ncd\nef".
std::string inject(std::string_view s, std::string_view what, std::size_t every) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && i % every == 0) out += what;
    out += s[i];
  }
  return out;
}

// Besides the artifacts, channel and signed_at must be read. The SHA256 text keeps the case it was
// written in ("AB01").
TEST(Verify, DecodesEveryFieldOfAGoodManifest) {
  ReleaseSigner signer;
  const std::string payload =
      fakes::ManifestJSON("1.4.0-rc.1",
                          {{"linux", "amd64", "https://r.example/linux", "AB01", 1234},
                           {"darwin", "arm64", "https://r.example/mac", "cd", 7}},
                          kNow + 60, "beta", kNow - 5);
  const std::vector<crypto::Bytes> keys{signer.Public()};
  auto m = Verify(keys, signer.Envelope(payload), at(kNow));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Version, "1.4.0-rc.1");
  EXPECT_EQ(m->Channel, "beta");
  EXPECT_EQ(m->SignedAt, kNow - 5);
  EXPECT_EQ(m->ExpiresAt, kNow + 60);
  ASSERT_EQ(m->Artifacts.size(), 2u);
  EXPECT_EQ(m->Artifacts[0].OS, "linux");
  EXPECT_EQ(m->Artifacts[0].Arch, "amd64");
  EXPECT_EQ(m->Artifacts[0].URL, "https://r.example/linux");
  EXPECT_EQ(m->Artifacts[0].SHA256, "AB01");
  EXPECT_EQ(m->Artifacts[0].Size, 1234);
  EXPECT_EQ(m->Artifacts[1].OS, "darwin");
  EXPECT_EQ(m->Artifacts[1].Size, 7);
}

// Verification succeeds if any listed key verifies, wherever it sits in the list. Keys of the
// wrong length are skipped rather than ending the search, and every failure reports the same text.
TEST(Verify, KeysAreTriedInOrder) {
  ReleaseSigner signer, other, third;
  const std::string payload = manifestWithExpiry(kNow);
  const SignedManifest env = signer.Envelope(payload);
  const crypto::Bytes good = signer.Public();
  crypto::Bytes shortened(good.begin(), good.end() - 1);
  crypto::Bytes extended = good;
  extended.push_back(0);

  struct Case {
    std::string_view name;
    std::vector<crypto::Bytes> keys;
    bool ok;
  };
  const Case kCases[] = {
      {"the signer's key", {good}, true},
      {"a foreign key", {other.Public()}, false},
      {"the second of two", {other.Public(), good}, true},
      {"the last of three", {other.Public(), third.Public(), good}, true},
      {"the first of two", {good, other.Public()}, true},
      {"no keys", {}, false},
      {"keys of the wrong length are skipped", {shortened, extended, good}, true},
      {"only keys of the wrong length", {shortened, extended}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = Verify(c.keys, env, at(kNow));
    EXPECT_EQ(m.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(m.error().text, "release: signature does not verify");
    }
  }
}

// The signature is checked over the decoded payload bytes, not over the parsed JSON. A trailing
// blank that leaves the JSON meaning unchanged still breaks it, and only a 64-byte signature is
// accepted.
TEST(Verify, SignatureCoversExactlyThePayloadBytes) {
  ReleaseSigner signer;
  const std::vector<crypto::Bytes> keys{signer.Public()};
  const std::string payload = manifestWithExpiry(kNow + 1);
  const SignedManifest env = signer.Envelope(payload);
  const crypto::Bytes sig = signer.Sign(payload);
  crypto::Bytes longer = sig;
  longer.push_back(0);

  std::string tampered = payload;
  // Changes the first character of the version, a one-byte edit that keeps the JSON valid.
  tampered[tampered.find("1.4.0")] = '9';
  std::string padded = payload + " ";  // the same JSON, other bytes

  struct Case {
    std::string_view name;
    SignedManifest env;
  };
  const Case kCases[] = {
      {"tampered payload", {crypto::Base64Encode(tampered), env.Sig}},
      {"payload with an added blank", {crypto::Base64Encode(padded), env.Sig}},
      {"63-byte signature", {env.Payload, crypto::Base64Encode(crypto::ByteView(sig).first(63))}},
      {"65-byte signature", {env.Payload, crypto::Base64Encode(longer)}},
      {"empty signature", {env.Payload, ""}},
      {"signature of another payload", {env.Payload, crypto::Base64Encode(signer.Sign(padded))}},
      // A broken manifest under a bad signature is never decoded.
      {"garbage under a foreign signature", {crypto::Base64Encode("not json"), env.Sig}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = Verify(keys, c.env, at(kNow));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, "release: signature does not verify");
  }
}

// The base64 decoding accepts CR and LF anywhere, for example a payload wrapped every 76
// characters and a CRLF after the signature. Any other blank, the URL-safe alphabet, missing
// padding, or padding in the middle is an error prefixed with the field's name.
TEST(Verify, Base64SkipsLineBreaksOnly) {
  ReleaseSigner signer;
  const std::vector<crypto::Bytes> keys{signer.Public()};
  const SignedManifest env = signer.Envelope(manifestWithExpiry(kNow));

  auto wrapped =
      Verify(keys, {inject(env.Payload, "\r\n", 76), inject(env.Sig, "\n", 10) + "\r\n"}, at(kNow));
  EXPECT_TRUE(wrapped) << wrapped.error().text;

  struct Case {
    std::string_view name;
    SignedManifest env;
    std::string_view prefix;
  };
  const Case kCases[] = {
      {"blank in payload", {inject(env.Payload, " ", 40), env.Sig}, "release: payload: illegal base64 data"},
      {"tab in sig", {env.Payload, inject(env.Sig, "\t", 40)}, "release: sig: illegal base64 data"},
      {"url alphabet in payload",
       {"-_" + env.Payload.substr(2), env.Sig},
       "release: payload: illegal base64 data"},
      {"missing padding in sig",
       {env.Payload, env.Sig.substr(0, env.Sig.size() - 2)},
       "release: sig: illegal base64"},
      {"padding in the middle", {"QQ==" + env.Payload, env.Sig}, "release: payload: illegal base64"},
      // The payload is decoded first, so its error wins over the signature's.
      {"both broken", {"*", "*"}, "release: payload: illegal base64"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = Verify(keys, c.env, at(kNow));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text.substr(0, c.prefix.size()), c.prefix) << m.error().text;
  }
}

// Expiry is compared in whole seconds, and the manifest stays valid through the whole second named
// by expires_at. For example, expires_at kNow still passes at kNow plus 999 ms but fails at
// kNow+1. A value of zero or below is refused as unbounded whatever the clock says, and INT64_MAX
// is accepted.
TEST(Verify, ExpiryAtWholeSeconds) {
  ReleaseSigner signer;
  const std::vector<crypto::Bytes> keys{signer.Public()};
  constexpr std::string_view kExpired = "release: manifest expired (possible freeze/replay)";
  constexpr std::string_view kUnbounded = "release: manifest has no expiry bound";
  struct Case {
    std::string_view name;
    std::int64_t expires;
    Clock::time_point now;
    std::string_view err;  // empty: accepted
  };
  const Case kCases[] = {
      {"expires this second", kNow, at(kNow), ""},
      {"expires this second, late in it", kNow, at(kNow, 999ms), ""},
      {"expires next second", kNow + 1, at(kNow), ""},
      {"expired a second ago", kNow - 1, at(kNow), kExpired},
      {"expired, just into the next second", kNow, at(kNow + 1), kExpired},
      {"zero", 0, at(kNow), kUnbounded},
      {"negative, long past", -5, at(kNow), kUnbounded},
      {"zero even before the epoch", 0, at(-10), kUnbounded},
      {"far future", INT64_MAX, at(kNow), ""},
      {"one, with the clock before the epoch", 1, at(-1, 500ms), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = Verify(keys, signer.Envelope(manifestWithExpiry(c.expires)), c.now);
    if (c.err.empty()) {
      EXPECT_TRUE(m) << m.error().text;
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text, c.err);
    }
  }
}

// The manifest JSON must be exactly one value with optional blanks around it. Member names match
// regardless of case, unknown and null members are ignored, and a null artifact entry counts as an
// empty artifact. Wrong member types, a fractional or out-of-range expiry, and trailing values are
// all errors.
TEST(Verify, ManifestJsonRules) {
  ReleaseSigner signer;
  const std::vector<crypto::Bytes> keys{signer.Public()};
  const std::string exp = std::to_string(kNow);
  struct Case {
    std::string_view name;
    std::string payload;
    bool ok;
    // The defaults let the failing cases omit the expected version and artifact count.
    std::string version = {};
    std::size_t artifacts = 0;
  };
  const Case kCases[] = {
      {"white space around", " \n{\"version\":\"1.0.1\",\"expires_at\":" + exp + "}\t\r\n", true, "1.0.1"},
      {"keys in another case",
       "{\"VERSION\":\"2.0.0\",\"Expires_At\":" + exp + ",\"ARTIFACTS\":[{\"OS\":\"linux\"}]}", true, "2.0.0",
       1},
      {"unknown keys ignored", "{\"x\":[1,{\"y\":null}],\"version\":\"1.0.1\",\"expires_at\":" + exp + "}",
       true, "1.0.1"},
      {"null members stay empty", "{\"version\":null,\"artifacts\":null,\"expires_at\":" + exp + "}", true,
       ""},
      {"null artifact entry", "{\"artifacts\":[null,{}],\"expires_at\":" + exp + "}", true, "", 2},
      {"trailing text", "{\"expires_at\":" + exp + "} x", false},
      {"two values", "{\"expires_at\":" + exp + "}{}", false},
      {"not JSON", "release 1.4.0", false},
      {"empty", "", false},
      {"an array", "[]", false},
      {"version as a number", "{\"version\":140,\"expires_at\":" + exp + "}", false},
      {"expiry as text", "{\"expires_at\":\"" + exp + "\"}", false},
      {"expiry with a fraction", "{\"expires_at\":" + exp + ".5}", false},
      {"expiry beyond 64 bits", "{\"expires_at\":99999999999999999999}", false},
      {"artifacts as an object", "{\"artifacts\":{},\"expires_at\":" + exp + "}", false},
      {"artifact as a number", "{\"artifacts\":[1],\"expires_at\":" + exp + "}", false},
      {"size as text", "{\"artifacts\":[{\"size\":\"1\"}],\"expires_at\":" + exp + "}", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = Verify(keys, signer.Envelope(c.payload), at(kNow));
    ASSERT_EQ(m.ok(), c.ok) << (m ? std::string() : m.error().text);
    if (c.ok) {
      EXPECT_EQ(m->Version, c.version);
      EXPECT_EQ(m->Artifacts.size(), c.artifacts);
    } else {
      // A properly signed payload fails on its JSON, never on the signature.
      EXPECT_EQ(m.error().text.rfind("release: manifest: ", 0), 0u) << m.error().text;
    }
  }
}

// A payload of JSON null parses as an empty manifest, so it gets past decoding and fails only at
// the expiry check.
TEST(Verify, NullPayloadIsAnUnboundedManifest) {
  ReleaseSigner signer;
  const std::vector<crypto::Bytes> keys{signer.Public()};
  auto m = Verify(keys, signer.Envelope("null"), at(kNow));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, "release: manifest has no expiry bound");
}

// The envelope decoder follows the same JSON rules. Names match regardless of case, and null or
// missing members become empty strings. A member that is not a string, or a top level that is
// neither an object nor null, is an error.
TEST(DecodeSignedManifest, MembersAndTypes) {
  struct Case {
    std::string_view json;
    bool ok;
    std::string_view payload = {}, sig = {};
  };
  const Case kCases[] = {
      {R"({"payload":"cA==","sig":"cw=="})", true, "cA==", "cw=="},
      {R"({"Payload":"cA==","SIG":"cw==","extra":{}})", true, "cA==", "cw=="},
      {R"({})", true},
      {R"(null)", true},
      {R"({"payload":null})", true},
      {R"({"payload":1})", false},
      {R"({"sig":["cw=="]})", false},
      {R"([])", false},
      {R"("x")", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    // The JSON is parsed separately, so any failure here comes from DecodeSignedManifest alone.
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v);
    auto env = DecodeSignedManifest(*v);
    ASSERT_EQ(env.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(env->Payload, c.payload);
      EXPECT_EQ(env->Sig, c.sig);
    }
  }
}

// OS and architecture are compared case-sensitively, and the first exact match wins. So
// linux/amd64 picks u3 over the later u4 and over the differently cased u0 and u1, while no match
// or an empty manifest gives nothing.
TEST(ArtifactFor, FirstExactMatch) {
  Manifest m;
  m.Artifacts = {{"Linux", "amd64", "u0", "", 0}, {"linux", "AMD64", "u1", "", 0},
                 {"linux", "arm64", "u2", "", 0}, {"linux", "amd64", "u3", "", 0},
                 {"linux", "amd64", "u4", "", 0}, {"windows", "amd64", "u5", "", 0}};
  struct Case {
    std::string_view os, arch;
    std::optional<std::string_view> url;
  };
  const Case kCases[] = {
      {"linux", "amd64", "u3"},   {"Linux", "amd64", "u0"}, {"linux", "arm64", "u2"},
      {"windows", "amd64", "u5"}, {"darwin", "amd64", {}},  {"linux", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.os) + "/" + std::string(c.arch));
    auto a = ArtifactFor(m, c.os, c.arch);
    ASSERT_EQ(a.has_value(), c.url.has_value());
    if (a) {
      EXPECT_EQ(a->URL, *c.url);
    }
  }
  EXPECT_FALSE(ArtifactFor(Manifest{}, "linux", "amd64"));
}

}  // namespace
}  // namespace halvex::release
