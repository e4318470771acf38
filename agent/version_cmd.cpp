/*
 * Builds the whole -version text, the version line and then the release-key lines, writes it to
 * standard output in one call and returns 0.
 */
#include "agent/version_cmd.h"

#include <cstdio>
#include <string>

#include "agent/update.h"
#include "base/build_info.h"

namespace halvex::agent {

int runVersion() {
  std::string out = std::string("halvex-agent ") + build::kVersion + "\n";
  out += releaseKeyLines(build::kReleaseKeys);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace halvex::agent
