#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/bytes.h"
#include "net/context.h"
#include "net/http_client.h"
#include "net/timing.h"
#include "release/manifest.h"

namespace halvex::agent {

inline constexpr const char* kDefaultStageDir = "/var/lib/halvex/staged";
// What the updater downloads for; the staged name carries both.
inline constexpr const char* kUpdateOS = "linux";
inline constexpr const char* kUpdateArch = "amd64";

// The release keys of a comma-separated list of 64-digit hex Ed25519 public keys, in order, duplicates
// kept. Blank entries are skipped; every other entry that is not a 32-byte key is logged and dropped.
std::vector<crypto::Bytes> parseReleaseKeys(std::string_view text);

// The auto-update summary and one line per key that -version prints for a key list: whether any valid
// key exists, their number, and each key's first 8 bytes. Invalid entries are logged as they are parsed.
std::string releaseKeyLines(std::string_view releaseKeys);

// Settings of the updater's HTTP client: the whole exchange within Timing::downloadLimit, redirects
// (at most 10) followed, proxies from the environment.
net::HttpOptions updaterHTTPOptions();

// What one check staged; both empty when there was nothing to stage.
struct Staged {
  std::string path;
  std::string version;
};

// The self-updater: fetches the signed manifest and, for a newer version, stages the verified build
// for an outside tool to install. It never runs what it downloads. Built once at start-up and then used
// only by the updater task.
struct Updater {
  std::string ManifestURL;
  std::vector<crypto::Bytes> Pubs;
  std::string Current;
  std::string StageDir;
  net::HttpClient HTTP{updaterHTTPOptions()};
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // updatePeriod and updateCheckLimit pace runUpdater; tests shorten them.
  net::Timing timing;

  bool Enabled() const { return !ManifestURL.empty() && !Pubs.empty(); }

  // One check: the verified manifest, and when it names a newer version with a linux/amd64 build, that
  // build downloaded, checked and staged.
  [[nodiscard]] boost::asio::awaitable<Result<Staged>> CheckAndStage(net::ContextPtr ctx);

  // GET ManifestURL (status 200 only, at most 1 MiB read) and Verify it against Pubs at now().
  [[nodiscard]] boost::asio::awaitable<Result<release::Manifest>> fetchVerified(net::ContextPtr ctx);

  // Streams the artifact into an exclusive "dl-" file in StageDir while hashing it, checks size and
  // SHA-256, and renames it to agent-<version>-linux-amd64 with mode 0755. Returns the staged path.
  // On any failure no file is left behind under either name.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> downloadVerify(net::ContextPtr ctx,
                                                                           std::string version,
                                                                           release::Artifact art);
};

// ManifestURL as given; release keys from the build; HX_UPDATE_STAGE_DIR or the default stage directory.
Updater newUpdater(std::string manifestURL);

// The updater task: a check at once, then one every timing.updatePeriod after the previous check ended,
// each bounded by timing.updateCheckLimit, until root ends.
boost::asio::awaitable<void> runUpdater(net::ContextPtr root, Updater u);

// The start-up step: when u is Enabled, logs that auto-update is on and spawns runUpdater on ex under
// root. Returns whether it started.
bool startUpdater(const boost::asio::any_io_executor& ex, net::ContextPtr root, Updater u);

}  // namespace halvex::agent
