/*
 * Keeps the agent's refresh token either in the OS keyring or in an encrypted file, and picks
 * which one once per process in newSecretStoreWith. A file write seals the token with AES-256-GCM
 * under a scrypt key derived from the machine id, encodes the envelope as JSON, and publishes it
 * through a fresh temporary file, fsync and rename. A file read reverses this through readFile,
 * decodeEnvelope and decryptEnvelope. Both file operations hold the store's mutex, and the OffLoop
 * wrappers move these blocking calls off the event loop.
 */
#include "agent/secretstore.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "agent/secretstore_keyring.h"
#include "base/log.h"
#include "crypto/aesgcm.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "dbus/secret_service.h"
#include "json/json.h"
#include "net/offload.h"

namespace halvex::agent {
namespace {

// The salt is 16 bytes, and the key is 32 bytes for AES-256.
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kKeySize = 32;
// A token is a few hundred bytes; anything this large is not our file, and reading it whole would hurt.
constexpr std::size_t kMaxFileSize = 1 << 20;

// The password prefixes (15 and 20 characters). Changing either makes every existing secret file unreadable.
constexpr std::string_view kMachinePrefix = "halvex-machine:";
constexpr std::string_view kHostPrefix = "halvex-hostname-key:";
// The stated prefix lengths are checked at compile time, so an edited literal fails the build
// instead of silently changing every password.
static_assert(kMachinePrefix.size() == 15 && kHostPrefix.size() == 20);

// Produces text such as "open /p: No such file or directory".
Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Returns an empty view for an all-blank string; for " ab\n", b = 1 and the last non-space index
// is 2, giving substr(1, 2) = "ab".
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Reads a whole file; ENOENT is reported through `missing` rather than as an error.
Result<std::string> readFile(const std::string& path, bool* missing) {
  // Cleared first, so callers see true only for the ENOENT case below.
  if (missing) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // With a null `missing`, a missing file is an ordinary error; machineIDFrom relies on this and
    // simply moves on to its next file.
    if (err == ENOENT && missing) {
      *missing = true;
      return std::string();
    }
    return sysError("open", path, err);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after every append, so at most kMaxFileSize plus one 4096-byte chunk is held before
    // the read gives up.
    if (out.size() > kMaxFileSize) {
      ::close(fd);
      return Error("read " + path + ": larger than " + std::to_string(kMaxFileSize) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

// Trailing slashes before the last name are dropped: "a/b//c" gives "a/b", "/x" gives "/", and "x"
// gives ".".
std::string dirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  const auto end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

// Creates dir and its missing parents with `mode`; existing directories keep theirs.
Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = dirOf(dir);
  // The recursion stops at "." for a relative name and at "/", because dirOf("/") returns "/"
  // itself.
  if (parent != dir && parent != ".") {
    if (auto s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir, err);
  }
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may accept fewer bytes than asked, so the loop keeps going until the view is empty.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens a new file next to `path` under a unique name: created exclusively (a planted file or symlink
// makes the attempt fail instead of being reused or followed) with mode 0600.
Result<std::pair<int, std::string>> createTemp(const std::string& path) {
  // Each attempt appends 16 hex characters from 8 random bytes; only EEXIST leads to another try.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = crypto::RandomBytes(8);
    if (!suffix) return suffix.error();
    std::string name = path + ".tmp-" + crypto::HexEncode(*suffix);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, std::move(name));
    if (errno != EEXIST) return sysError("create", name, errno);
  }
  return Error("create temporary file for " + path + ": too many name collisions");
}

// Makes the rename itself durable; the data already is. Best effort: the new file is in place either way.
void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// A null hook falls back to the real machine id, which is rebuilt on every call.
std::string passwordOf(const FileStoreOptions& opts) {
  return opts.machineID ? opts.machineID() : machineID();
}

Result<crypto::Bytes> randomOf(const FileStoreOptions& opts, std::size_t n) {
  return opts.random ? opts.random(n) : crypto::RandomBytes(n);
}

}  // namespace

// The lambda captures the store by reference, so the store must outlive the await.
boost::asio::awaitable<Result<std::string>> GetRefreshOffLoop(SecretStore& store) {
  return net::OffLoop([&store] { return store.GetRefresh(); });
}

boost::asio::awaitable<Status> SetRefreshOffLoop(SecretStore& store, std::string token) {
  // The token is moved into the lambda so it lives as long as the blocking call.
  return net::OffLoop([&store, token = std::move(token)] { return store.SetRefresh(token); });
}

std::string machineIDFrom(const std::string& etcMachineID, const std::string& dbusMachineID) {
  // The first file whose trimmed content is non-empty wins; unreadable or blank files are skipped.
  for (const std::string* file : {&etcMachineID, &dbusMachineID}) {
    auto content = readFile(*file, nullptr);
    if (!content) continue;
    const std::string_view id = trimSpace(*content);
    if (!id.empty()) return std::string(kMachinePrefix) + std::string(id);
  }
  // The buffer is one byte larger than the size passed, so a truncated name keeps its terminator;
  // if gethostname fails, the password is the host prefix alone.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(kHostPrefix) + host;
}

std::string machineID() {
  return machineIDFrom("/etc/machine-id", "/var/lib/dbus/machine-id");
}

Result<crypto::Bytes> deriveKey(crypto::ByteView salt, const FileStoreOptions& opts) {
  // The password is wiped once scrypt is done; the caller owns the returned key and wipes it.
  std::string password = passwordOf(opts);
  auto key = crypto::Scrypt(crypto::AsBytes(password), salt, opts.kdf, kKeySize);
  crypto::Wipe(password);
  return key;
}

Result<envelope> encryptEnvelope(std::string_view plaintext, const FileStoreOptions& opts) {
  // Every call draws a new salt and nonce, so even the same token seals to different bytes and
  // under a different key each time.
  auto salt = randomOf(opts, kSaltSize);
  if (!salt) return salt.error();
  auto nonce = randomOf(opts, crypto::kAesGcmNonceSize);
  if (!nonce) return nonce.error();
  auto key = deriveKey(*salt, opts);
  if (!key) return key.error();
  auto sealed = crypto::AesGcmSeal(*key, *nonce, crypto::AsBytes(plaintext));
  // The key is wiped before the seal result is checked, so it is wiped on failure too.
  crypto::Wipe(*key);
  if (!sealed) return sealed.error();
  envelope env;
  env.V = 1;
  env.Salt = crypto::Base64Encode(*salt);
  env.Nonce = crypto::Base64Encode(*nonce);
  env.CT = crypto::Base64Encode(*sealed);
  return env;
}

// Each base64 failure is reported with the name of the member that failed.
Result<std::string> decryptEnvelope(const envelope& env, const FileStoreOptions& opts) {
  auto salt = crypto::Base64Decode(env.Salt);
  if (!salt) return Error("secret file salt: " + salt.error().text);
  auto nonce = crypto::Base64Decode(env.Nonce);
  if (!nonce) return Error("secret file nonce: " + nonce.error().text);
  auto ct = crypto::Base64Decode(env.CT);
  if (!ct) return Error("secret file ct: " + ct.error().text);
  // Checked before the derivation: the outcome is the same, without 32 MiB of work for a file that
  // cannot be opened anyway.
  if (nonce->size() != crypto::kAesGcmNonceSize)
    return Error("secret file nonce: " + std::to_string(nonce->size()) + " bytes, want 12");
  // AesGcmOpen fails when the tag does not match, which is also what a wrong machine id produces.
  auto key = deriveKey(*salt, opts);
  if (!key) return key.error();
  auto plain = crypto::AesGcmOpen(*key, *nonce, *ct);
  crypto::Wipe(*key);
  if (!plain) return plain.error();
  std::string token = crypto::ToString(*plain);
  crypto::Wipe(*plain);
  return token;
}

std::string encodeEnvelope(const envelope& env) {
  // Members are written in the order v, salt, nonce, ct, with no white space.
  std::string out = "{\"v\":";
  json::AppendInt(out, env.V);
  out += ",\"salt\":";
  json::AppendString(out, env.Salt);
  out += ",\"nonce\":";
  json::AppendString(out, env.Nonce);
  out += ",\"ct\":";
  json::AppendString(out, env.CT);
  out += '}';
  return out;
}

Result<envelope> decodeEnvelope(std::string_view text) {
  std::string err;
  auto value = json::Parse(text, &err);
  if (!value) return Error("secret file: " + err);
  // A null value passes this check and goes on to the member reads like an object.
  if (value->type != json::Type::object && value->type != json::Type::null)
    return Error("secret file: the JSON value is not an object");
  envelope env;
  json::Fields f(*value);
  // The member reads are chained, and their outcome is checked once afterwards through f.ok().
  f.Int("v", env.V).Str("salt", env.Salt).Str("nonce", env.Nonce).Str("ct", env.CT);
  if (!f.ok()) return Error("secret file: " + f.error());
  return env;
}

fileStore::fileStore(std::string p, FileStoreOptions o) : path(std::move(p)), opts(std::move(o)) {}

std::unique_ptr<fileStore> newFileStore(std::string path) {
  return std::make_unique<fileStore>(std::move(path));
}

// Holding the lock keeps a read from overlapping a write in this process; a missing file means an
// empty token with no error.
Result<std::string> fileStore::GetRefresh() {
  std::lock_guard lock(mu);
  bool missing = false;
  auto content = readFile(path, &missing);
  if (!content) return content.error();
  if (missing) return std::string();
  auto env = decodeEnvelope(*content);
  if (!env) return env.error();
  return decryptEnvelope(*env, opts);
}

Status fileStore::SetRefresh(const std::string& token) {
  std::lock_guard lock(mu);
  const std::string dir = dirOf(path);
  // Missing directories are created with mode 0700; existing ones keep their mode.
  if (auto st = mkdirAll(dir, 0700); !st) return st;
  auto env = encryptEnvelope(token, opts);
  if (!env) return env.error();
  const std::string text = encodeEnvelope(*env);

  auto temp = createTemp(path);
  if (!temp) return temp.error();
  // From here on, fd is closed exactly once and the temporary file is unlinked on any failure.
  const auto [fd, name] = *temp;
  Status st = writeAll(fd, text, name);
  // The data must be on disk before the rename publishes it, or a crash could leave an empty file.
  if (st && ::fsync(fd) != 0) st = sysError("sync", name, errno);
  // A close failure is recorded only when nothing failed earlier, so the first error is the one
  // returned.
  if (::close(fd) != 0 && st) st = sysError("close", name, errno);
  if (st && ::rename(name.c_str(), path.c_str()) != 0) st = sysError("rename " + name + " to", path, errno);
  if (!st) {
    ::unlink(name.c_str());
    return st;
  }
  // This runs only after a successful rename, and its own failure is ignored.
  syncDir(dir);
  return {};
}

std::unique_ptr<SecretStore> newSecretStoreWith(const std::string& agentID, const std::string& path,
                                                dbus::SecretService& keyring) {
  // An empty agent id falls back to the key "refresh-token".
  const std::string key = agentID.empty() ? "refresh-token" : agentID;
  const char* forced = std::getenv("HX_SECRET_BACKEND");
  const std::string_view backend = forced ? forced : "";
  // Only "file" and "keyring" force a backend; any other value, or none, leads to the keyring
  // probe.
  if (backend == "file") {
    log::Line("secret store: encrypted file " + path + " (forced)");
    return newFileStore(path);
  }
  if (backend == "keyring") {
    log::Line("secret store: OS keyring (forced)");
    return std::make_unique<keyringStore>(key, keyring);
  }
  if (keyringUsable(key, keyring)) {
    log::Line("secret store: OS keyring");
    return std::make_unique<keyringStore>(key, keyring);
  }
  log::Line("secret store: keyring unavailable \xE2\x80\x94 using encrypted file " + path);
  return newFileStore(path);
}

std::unique_ptr<SecretStore> newSecretStore(const std::string& agentID, const std::string& path) {
  return newSecretStoreWith(agentID, path, dbus::SecretService::Session());
}

}  // namespace halvex::agent
