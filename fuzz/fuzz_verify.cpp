// Verify against arbitrary envelopes, and against arbitrary payloads under a valid signature so that the
// manifest decoding and the expiry checks behind the signature are reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fakes/release_signer.h"
#include "json/json.h"
#include "release/manifest.h"

using namespace halvex;

namespace {

constexpr std::int64_t kNow = 1'900'000'000;

const fakes::ReleaseSigner& signer() {
  static const fakes::ReleaseSigner s(std::array<std::uint8_t, 32>{1, 2, 3, 4, 5, 6, 7, 8});
  return s;
}

const std::vector<crypto::Bytes>& keys() {
  static const fakes::ReleaseSigner other(std::array<std::uint8_t, 32>{9});
  static const std::vector<crypto::Bytes> k{crypto::Bytes(31, 7), other.Public(), signer().Public()};
  return k;
}

void checkAccepted(const Result<release::Manifest>& m) {
  if (!m) return;
  // An accepted manifest is bounded and not expired.
  if (m->ExpiresAt <= 0 || m->ExpiresAt < kNow) __builtin_trap();
  (void)release::ArtifactFor(*m, "linux", "amd64");
  (void)release::Newer(m->Version, "1.0.0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  switch (data[0] % 3) {
    case 0: {  // the body a release server sends
      auto v = json::ParsePrefix(rest);
      if (!v) return 0;
      auto env = release::DecodeSignedManifest(*v);
      if (!env) return 0;
      checkAccepted(release::Verify(keys(), *env, now));
      break;
    }
    case 1: {  // a payload signed with a configured key, base64 wrapped at a varying width
      release::SignedManifest env = signer().Envelope(rest);
      const std::size_t width = 4 + data[0] % 61;
      std::string wrapped;
      for (std::size_t i = 0; i < env.Payload.size(); i += width)
        wrapped += env.Payload.substr(i, width) + "\r\n";
      env.Payload = wrapped;
      auto m = release::Verify(keys(), env, now);
      if (!m && m.error().text == release::kErrSignature) __builtin_trap();
      checkAccepted(m);
      break;
    }
    default: {  // raw payload and signature texts
      const std::size_t cut = rest.find('|');
      release::SignedManifest env{std::string(rest.substr(0, cut)), cut == std::string_view::npos
                                                                        ? std::string()
                                                                        : std::string(rest.substr(cut + 1))};
      checkAccepted(release::Verify(keys(), env, now));
      break;
    }
  }
  return 0;
}
