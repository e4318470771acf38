#include "agent/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/config.h"
#include "base/build_info.h"
#include "base/format.h"
#include "base/log.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "net/offload.h"

namespace halvex::agent {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kManifestLimit = 1 << 20;
// A server may send this much beyond the announced size before the read stops, so that an overlong
// body is reported by a length close to its true one without filling the disk.
constexpr std::int64_t kSizeSlack = 1024;
constexpr int kTempAttempts = 100;

std::string sysErr(std::string_view op, std::string_view path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return std::string(op) + " " + std::string(path) + ": " + msg;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The staged name must stay one plain entry of the stage directory: no separator, no NUL (which would
// cut the name short at the system call), no control characters (the name goes into a log line), and
// nothing that could resolve to the directory itself or its parent.
bool safeVersionName(std::string_view v) {
  if (v.empty() || v == "." || v == "..") return false;
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || u < 0x20 || u == 0x7F;
  });
}

// The file side of one download. Blocking-pool threads do the work: the body sink while the transfer
// runs, then finishDownload once the transfer has ended. The event loop only takes the temporary name
// away when the check's context ends (abandon).
struct DownloadFile {
  std::string dir;
  std::int64_t limit = 0;
  std::vector<std::string> madeDirs;  // created by this download, outermost first
  bool opened = false;
  std::mutex nameMu;           // tmpPath changes and ended is read under it
  std::string tmpPath;         // empty once renamed or removed
  std::optional<Error> ended;  // why the check ended; the name is gone and is not created again
  int fd = -1;
  crypto::Sha256Hasher hasher;
  std::int64_t copied = 0;
  bool limitReached = false;
  std::optional<Error> err;  // the stage directory, the temporary file or a write failed

  DownloadFile() = default;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  // A check cut short before its clean-up ran (the loop stopped) still leaves no temporary file.
  ~DownloadFile() { discard(); }

  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::lock_guard lock(nameMu);
    if (!tmpPath.empty() && !ended) ::unlink(tmpPath.c_str());
    tmpPath.clear();
  }

  // On the loop thread when the check's context ends. A stopping process does not wait for the
  // transfer to return and the clean-up to run, so the name goes now; the descriptor stays with the
  // pool thread, whose writes land in the unnamed file.
  void abandon(Error why) {
    std::lock_guard lock(nameMu);
    if (ended) return;
    ended = std::move(why);
    if (!tmpPath.empty()) ::unlink(tmpPath.c_str());
  }

  // Undoes the directories this download created, for an answer that never reached the copy.
  void undoDirs() {
    for (auto it = madeDirs.rbegin(); it != madeDirs.rend(); ++it) ::rmdir(it->c_str());
    madeDirs.clear();
  }
};

Status makeDirs(const std::string& dir, std::vector<std::string>& made) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error(sysErr("mkdir", dir, ENOTDIR));
  }
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos < dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      made.push_back(prefix);
      continue;
    }
    const int e = errno;
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Error(sysErr("mkdir", prefix, e));
  }
  return {};
}

// Creates the stage directory and an exclusive "dl-" file in it, readable and writable by the owner only.
Status openTemp(DownloadFile& d) {
  d.opened = true;
  if (auto s = makeDirs(d.dir, d.madeDirs); !s) return s;
  std::lock_guard lock(d.nameMu);
  if (d.ended) return *d.ended;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    auto rnd = crypto::RandomBytes(8);
    if (!rnd) return rnd.error();
    std::string path = joinPath(d.dir, "dl-" + crypto::HexEncode(*rnd));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      d.fd = fd;
      d.tmpPath = std::move(path);
      return {};
    }
    if (errno != EEXIST) return Error(sysErr("open", path, errno));
  }
  return Error("open " + joinPath(d.dir, "dl-*") + ": no unused temporary name");
}

// 0, or the errno of the failed write.
int writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// The body sink: the same bytes go to the file and the digest; the read stops at the limit.
bool acceptPiece(DownloadFile& d, std::string_view piece) {
  if (d.err) return false;
  if (!d.opened) {
    if (auto s = openTemp(d); !s) {
      d.err = s.error();
      return false;
    }
  }
  const std::int64_t room = d.limit - d.copied;
  const std::size_t n = room <= 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), room));
  if (n > 0) {
    if (const int e = writeAll(d.fd, piece.data(), n); e != 0) {
      d.err = Error(sysErr("write", d.tmpPath, e));
      // Gone before the transfer (and with it the body) is closed.
      d.discard();
      return false;
    }
    d.hasher.Update(piece.substr(0, n));
    d.copied += static_cast<std::int64_t>(n);
  }
  if (d.copied >= d.limit) {
    // The limit lies beyond the announced size, so this download cannot pass the size check: the
    // temporary file goes now, before the transfer is closed.
    d.limitReached = true;
    d.discard();
    return false;
  }
  return true;
}

struct Answer {
  bool arrived = false;  // a status line came back
  long status = 0;
  std::optional<Error> bodyErr;
};

// Everything after the transfer, on the blocking pool: checks, mode, rename. The temporary file is gone
// on every way out (renamed or removed).
Result<std::string> finishDownload(DownloadFile& d, const Answer& ans, const std::string& version,
                                   const release::Artifact& art) {
  struct Cleanup {
    DownloadFile& d;
    ~Cleanup() { d.discard(); }
  } cleanup{d};

  if (!ans.arrived || ans.status != 200) {
    // The sink cannot see the status, so a refused answer's body may have created the directory and a
    // temporary file: nothing of it stays.
    d.discard();
    d.undoDirs();
    return Error("artifact fetch: status " + std::to_string(ans.status));
  }
  if (!d.opened) {
    // An empty body never reached the sink.
    if (auto s = openTemp(d); !s) return s.error();
  }
  if (d.err) return *d.err;
  if (ans.bodyErr && !d.limitReached) return *ans.bodyErr;

  if (d.copied != art.Size) {
    return Error("size mismatch: got " + std::to_string(d.copied) + ", manifest says " +
                 std::to_string(art.Size));
  }
  auto digest = d.hasher.Final();
  if (!digest) return digest.error();
  const std::string got = crypto::HexEncode(*digest);
  if (!equalFoldASCII(got, art.SHA256)) {
    return Error("sha256 mismatch: got " + got + ", manifest says " + art.SHA256);
  }

  // Through the descriptor, so the mode lands on the file that was written and checked.
  if (::fchmod(d.fd, 0755) != 0) return Error(sysErr("chmod", d.tmpPath, errno));
  // The outside tool installs whatever it finds under the staged name: the bytes must be on disk
  // before the name can appear.
  if (::fsync(d.fd) != 0) return Error(sysErr("fsync", d.tmpPath, errno));
  ::close(d.fd);
  d.fd = -1;
  if (!safeVersionName(version)) return Error("version " + Quote(version) + " cannot name a staged file");
  const std::string staged =
      joinPath(d.dir, std::string("agent-") + version + "-" + kUpdateOS + "-" + kUpdateArch);
  {
    std::lock_guard lock(d.nameMu);
    if (d.ended) return *d.ended;
    if (::rename(d.tmpPath.c_str(), staged.c_str()) != 0) {
      return Error(sysErr("rename", d.tmpPath + " " + staged, errno));
    }
    d.tmpPath.clear();
  }
  return staged;
}

// One check under a derived context with its own deadline, logged.
asio::awaitable<void> checkOnce(net::ContextPtr root, Updater& u) {
  net::ContextPtr ctx = root->WithTimeout(u.timing.updateCheckLimit);
  Result<Staged> r = co_await u.CheckAndStage(ctx);
  if (!r) {
    log::Line("update check: " + r.error().text);
  } else if (!r->path.empty()) {
    log::Line("update staged: version " + r->version + " at " + r->path + " (apply out-of-band)");
  }
  // Releases the deadline timer and the registration with root.
  ctx->Cancel();
}

}  // namespace

std::vector<crypto::Bytes> parseReleaseKeys(std::string_view text) {
  std::vector<crypto::Bytes> keys;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = release::TrimSpace(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      auto key = crypto::HexDecode(piece);
      if (key && key->size() == 32) {
        keys.push_back(std::move(*key));
      } else {
        log::Line("ignoring invalid release public key " + Quote(piece));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keys;
}

std::string releaseKeyLines(std::string_view releaseKeys) {
  const std::vector<crypto::Bytes> keys = parseReleaseKeys(releaseKeys);
  std::string out = std::string("auto-update: ") + (keys.empty() ? "false" : "true") + " (" +
                    std::to_string(keys.size()) + " release key(s))\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const crypto::ByteView head = crypto::ByteView(keys[i]).first(8);
    out += "  release-key[" + std::to_string(i) + "]: " + Hex(head) + "\xE2\x80\xA6\n";  // U+2026
  }
  return out;
}

net::HttpOptions updaterHTTPOptions() {
  net::HttpOptions o;
  o.timeout = net::Timing{}.downloadLimit;
  o.maxRedirects = 10;
  o.proxyFromEnv = true;
  return o;
}

Updater newUpdater(std::string manifestURL) {
  Updater u;
  u.ManifestURL = std::move(manifestURL);
  u.Pubs = parseReleaseKeys(build::kReleaseKeys);
  u.Current = build::kVersion;
  u.StageDir = envOr("HX_UPDATE_STAGE_DIR", kDefaultStageDir);
  return u;
}

asio::awaitable<Result<Staged>> Updater::CheckAndStage(net::ContextPtr ctx) {
  Result<release::Manifest> m = co_await fetchVerified(ctx);
  if (!m) co_return m.error();
  if (!release::Newer(m->Version, Current)) co_return Staged{};
  std::optional<release::Artifact> art = release::ArtifactFor(*m, kUpdateOS, kUpdateArch);
  if (!art) co_return Staged{};
  std::string version = m->Version;
  Result<std::string> path = co_await downloadVerify(ctx, std::move(version), std::move(*art));
  if (!path) co_return path.error();
  co_return Staged{std::move(*path), m->Version};
}

asio::awaitable<Result<release::Manifest>> Updater::fetchVerified(net::ContextPtr ctx) {
  struct Body {
    std::string data;
    bool full = false;
  };
  auto body = std::make_shared<Body>();
  net::BodySink sink = [body](std::string_view piece) {
    const std::size_t room = kManifestLimit - body->data.size();
    body->data.append(piece.substr(0, room));
    if (body->data.size() < kManifestLimit) return true;
    body->full = true;
    return false;
  };
  net::HttpRequest req{"GET", ManifestURL, {}, {}};
  Result<net::HttpResponse> resp = co_await HTTP.Do(ctx, std::move(req), std::move(sink));
  if (!resp) co_return resp.error();
  if (resp->status != 200) co_return Error("manifest fetch: status " + std::to_string(resp->status));

  // One JSON value is read and what follows it ignored, so a complete value counts even when the rest
  // of the body failed to arrive; without one, the read error is the better report.
  std::string err;
  std::optional<json::Value> v = json::ParsePrefix(body->data, &err);
  if (!v) {
    if (resp->bodyErr && !body->full) co_return *resp->bodyErr;
    co_return Error("manifest fetch: " + err);
  }
  Result<release::SignedManifest> env = release::DecodeSignedManifest(*v);
  if (!env) co_return Error("manifest fetch: " + env.error().text);
  co_return release::Verify(Pubs, *env, now ? now() : std::chrono::system_clock::now());
}

asio::awaitable<Result<std::string>> Updater::downloadVerify(net::ContextPtr ctx, std::string version,
                                                             release::Artifact art) {
  auto file = std::make_shared<DownloadFile>();
  file->dir = StageDir;
  // Saturating: a size near the int64 limit must not overflow.
  file->limit = art.Size > INT64_MAX - kSizeSlack ? INT64_MAX : art.Size + kSizeSlack;
  net::BodySink sink = [file](std::string_view piece) { return acceptPiece(*file, piece); };
  auto reg = ctx->OnDone([file, c = ctx.get()] { file->abandon(Error(c->ErrText())); });
  net::HttpRequest req{"GET", art.URL, {}, {}};
  Result<net::HttpResponse> resp = co_await HTTP.Do(ctx, std::move(req), std::move(sink));

  Answer ans;
  if (resp) {
    ans.arrived = true;
    ans.status = resp->status;
    ans.bodyErr = resp->bodyErr;
  }
  auto job = [file, ans, version = std::move(version), art = std::move(art)] {
    return finishDownload(*file, ans, version, art);
  };
  Result<std::string> out = co_await net::OffLoop(std::move(job));
  // Without an answer the finishing step only cleaned up; the transfer's error is the one to report.
  if (!resp) co_return resp.error();
  co_return out;
}

asio::awaitable<void> runUpdater(net::ContextPtr root, Updater u) {
  // Plain statements around each co_await: g++ 12 miscompiles a co_await inside a negated condition.
  bool running = true;
  while (running) {
    co_await checkOnce(root, u);
    // Measured from the end of the check, so checks never overlap.
    running = co_await net::Sleep(root, u.timing.updatePeriod);
  }
}

bool startUpdater(const asio::any_io_executor& ex, net::ContextPtr root, Updater u) {
  if (!u.Enabled()) return false;
  log::Line("auto-update: enabled (version " + u.Current + ", " + std::to_string(u.Pubs.size()) +
            " release key(s))");
  asio::co_spawn(ex, runUpdater(std::move(root), std::move(u)), asio::detached);
  return true;
}

}  // namespace halvex::agent
