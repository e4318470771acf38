// The build-time release key list: every key kept is 32 bytes written in the list, and the -version summary
// counts exactly the keys kept.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/update.h"
#include "base/log.h"
#include "crypto/encoding.h"
#include "fuzz/check.h"

using namespace halvex;
using fuzz::Require;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every dropped entry is logged; the lines are of no use here and slow the run down.
  log::SetFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<crypto::Bytes> keys = agent::parseReleaseKeys(text);

  std::size_t entries = 1;
  for (char c : text) entries += c == ',';
  Require(keys.size() <= entries, "more keys than entries");
  const std::string folded = lower(text);
  for (const crypto::Bytes& k : keys) {
    Require(k.size() == 32, "a release key is not 32 bytes");
    Require(folded.find(crypto::HexEncode(k)) != std::string::npos, "a release key is not in the list");
  }

  const std::string lines = agent::releaseKeyLines(text);
  const std::string head = std::string("auto-update: ") + (keys.empty() ? "false" : "true") + " (" +
                           std::to_string(keys.size()) + " release key(s))\n";
  Require(lines.compare(0, head.size(), head) == 0, "summary line does not count the keys");
  std::size_t lineCount = 0;
  for (char c : lines) lineCount += c == '\n';
  Require(lineCount == 1 + keys.size(), "not one line per key");
  return 0;
}
