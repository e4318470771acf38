#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/bytes.h"
#include "crypto/scrypt.h"

namespace halvex::dbus {
class SecretService;
}

namespace halvex::agent {

// The store of the refresh token. An empty token means "not enrolled"; storing an empty token is allowed
// and reads back as empty.
//
// Both operations BLOCK: the file store runs a deliberately slow key derivation (32 MiB of scrypt) and the
// keyring store waits on D-Bus replies and possibly on an unlock prompt. Never call them on the event
// loop: await GetRefreshOffLoop / SetRefreshOffLoop (or net::OffLoop) instead.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored token; empty with no error when nothing is stored; empty with the error on any failure.
  virtual Result<std::string> GetRefresh() = 0;
  // Replaces the stored token.
  virtual Status SetRefresh(const std::string& token) = 0;
};

// The two operations run on the blocking pool; the store must outlive the await.
boost::asio::awaitable<Result<std::string>> GetRefreshOffLoop(SecretStore& store);
boost::asio::awaitable<Status> SetRefreshOffLoop(SecretStore& store, std::string token);

// The record in the secret file: {"v":1,"salt":...,"nonce":...,"ct":...}, base64 members.
struct envelope {
  std::int64_t V = 0;
  std::string Salt;
  std::string Nonce;
  std::string CT;  // ciphertext followed by the 16-byte GCM tag
};

// What the file store takes from the machine. The executable uses the defaults; tests replace them.
struct FileStoreOptions {
  std::function<std::string()> machineID;  // the key-derivation password; null: agent::machineID
  crypto::ScryptParams kdf;                // N = 32768, r = 8, p = 1
  std::function<Result<crypto::Bytes>(std::size_t)> random;  // null: crypto::RandomBytes
};

// The key-derivation password: a fixed prefix and the machine id, or a second prefix and the host name
// when no machine id can be read. Built on every call, never stored.
std::string machineID();
// machineID over other files (tests).
std::string machineIDFrom(const std::string& etcMachineID, const std::string& dbusMachineID);

// The 32-byte AES-256 key for a salt.
Result<crypto::Bytes> deriveKey(crypto::ByteView salt, const FileStoreOptions& opts = {});
// A fresh salt and nonce, and the sealed plaintext.
Result<envelope> encryptEnvelope(std::string_view plaintext, const FileStoreOptions& opts = {});
Result<std::string> decryptEnvelope(const envelope& env, const FileStoreOptions& opts = {});

// The compact JSON text of the file, members in record order, no line feed.
std::string encodeEnvelope(const envelope& env);
// Reads the file's text leniently: any member order, members matched without regard to case, unknown
// members ignored, null for the whole value or a member, white space around the object.
Result<envelope> decodeEnvelope(std::string_view text);

// The secret file: the token sealed with AES-256-GCM under a key derived from the machine id.
class fileStore final : public SecretStore {
 public:
  explicit fileStore(std::string path, FileStoreOptions opts = {});

  Result<std::string> GetRefresh() override;
  Status SetRefresh(const std::string& token) override;

  const std::string& Path() const { return path; }

 private:
  const std::string path;
  std::mutex mu;  // innermost lock of the agent: nothing else is taken while it is held
  const FileStoreOptions opts;
};

// Touches nothing on disk.
std::unique_ptr<fileStore> newFileStore(std::string path);

// Chooses the keyring or the secret file once per process (HX_SECRET_BACKEND, else a canary probe of the
// keyring) and logs the choice. Never fails. Blocks on D-Bus for the probe: call it off the event loop.
std::unique_ptr<SecretStore> newSecretStore(const std::string& agentID, const std::string& path);
// newSecretStore with another keyring client (tests).
std::unique_ptr<SecretStore> newSecretStoreWith(const std::string& agentID, const std::string& path,
                                                dbus::SecretService& keyring);

}  // namespace halvex::agent
