// parseSemver and Newer on arbitrary texts: the invariants of an order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "release/manifest.h"

using namespace halvex;

// The input holds two version texts split at its first NUL byte; with no NUL, `b` is the empty
// text, so an input of "1.2.3" alone is compared with "".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\0');
  const std::string_view a = in.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  for (std::string_view t : {a, b}) {
    const release::Semver v = release::parseSemver(t);
    if (!v.Valid) {
      // A refused text must leave Major, Minor and Patch all at zero.
      if (v.Major != 0 || v.Minor != 0 || v.Patch != 0) __builtin_trap();
      continue;
    }
    if (v.Major < 0 || v.Minor < 0 || v.Patch < 0) __builtin_trap();
    // The canonical text of a version reads back as the same numbers.
    const std::string canon =
        std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Patch);
    const release::Semver back = release::parseSemver(canon);
    if (!back.Valid || back.Major != v.Major || back.Minor != v.Minor || back.Patch != v.Patch)
      __builtin_trap();
    // A version and its canonical text must compare equal, so neither may be Newer than the other.
    if (release::Newer(t, canon) || release::Newer(canon, t)) __builtin_trap();
  }
  // Newer must be irreflexive and must not hold in both directions between the two texts.
  if (release::Newer(a, a)) __builtin_trap();
  if (release::Newer(a, b) && release::Newer(b, a)) __builtin_trap();
  return 0;
}
