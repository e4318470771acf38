/*
 * Tests fileStore, which keeps one refresh token in a JSON envelope of v, salt, nonce and ct. The
 * token is sealed with AES-GCM under a key that scrypt derives from the machine id and a fresh
 * 16-byte salt, using a fresh 12-byte nonce. It is written through a temporary file that is then
 * renamed over the path. Reads are lenient about JSON layout but strict about base64, nonce length
 * and the GCM tag. Further tests cover file modes, cleanup after failures, writers killed
 * mid-write, machine-id lookup, and running the slow derivation off the event loop.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "agent/secretstore.h"
#include "crypto/aesgcm.h"
#include "crypto/encoding.h"
#include "crypto/scrypt.h"

namespace halvex::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Creates a fresh directory from a mkdtemp template, which mkdtemp fills in place, and removes it
// with all its contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "hx-secret-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

// Reads a whole file as bytes; a missing file yields an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The inner block closes the stream before chmod, and the explicit chmod makes the final mode
// independent of the umask.
void spit(const std::string& path, std::string_view data, mode_t mode = 0600) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << data; }
  ::chmod(path.c_str(), mode);
}

// Uses lstat so that a symlink's own mode is reported rather than its target's, and keeps only the
// permission bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lists the names directly inside dir, used to prove that no temporary or extra files remain.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Cheap key derivation and a fixed machine, so that tables run fast; the real parameters have a test
// of their own.
FileStoreOptions testOpts(std::string machine = "machine-a") {
  FileStoreOptions o;
  o.machineID = [machine] { return machine; };
  // Scrypt with N=1024, r=8, p=1 instead of the N=32768 checked further down.
  o.kdf = {1024, 8, 1};
  return o;
}

// An envelope sealed by hand, for files the store itself would never write.
envelope sealBy(const FileStoreOptions& o, const crypto::Bytes& salt, const crypto::Bytes& nonce,
                std::string_view token) {
  // Derives the same key the store would derive for this salt and these options, so a store built
  // with the same options can open the hand-made envelope. The version is fixed at 1.
  auto key = deriveKey(salt, o);
  EXPECT_TRUE(key);
  auto sealed = crypto::AesGcmSeal(*key, nonce, crypto::AsBytes(token));
  EXPECT_TRUE(sealed);
  return {1, crypto::Base64Encode(salt), crypto::Base64Encode(nonce), crypto::Base64Encode(*sealed)};
}

// The tokens include the empty string, bytes that are not UTF-8 with an embedded zero, and a long
// value. Each must come back unchanged, both from the writing store and from a fresh store over
// the same file.
TEST(FileStore, RoundTripsTokensByteForByte) {
  TempDir dir;
  fileStore store(dir / "secret.json", testOpts());
  // The s suffix makes a std::string of the literal's full length, so the embedded zero byte is
  // kept.
  const std::string kTokens[] = {
      "rt_abc.DEF-123",
      "",
      "caf\xC3\xA9 \xFF\xFE\x00\x01 \xE2\x80\xA8 end"s,
      std::string(5000, 'x'),
  };
  for (const std::string& token : kTokens) {
    SCOPED_TRACE(token.size());
    ASSERT_TRUE(store.SetRefresh(token));
    auto got = store.GetRefresh();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, token);
    // Another store over the same file (a later run of the agent) reads it too.
    fileStore again(dir / "secret.json", testOpts());
    auto got2 = again.GetRefresh();
    ASSERT_TRUE(got2);
    EXPECT_EQ(*got2, token);
  }
}

// Reading a missing path reports an empty token rather than an error, and creates neither the file
// nor its parent directory.
TEST(FileStore, MissingFileIsEmptyAndCreatesNothing) {
  TempDir dir;
  fileStore store(dir / "sub/secret.json", testOpts());
  auto got = store.GetRefresh();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(entries(dir.str()).empty());
}

TEST(FileStore, WritesTheCompactEnvelope) {
  TempDir dir;
  fileStore store(dir / "secret.json", testOpts());
  for (std::size_t n : {0, 1, 2, 3, 47}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(store.SetRefresh(std::string(n, 't')));
    const std::string text = slurp(dir / "secret.json");
    // A 16-byte salt encodes to 24 base64 characters and a 12-byte nonce to 16, and the members
    // must appear in this order with no blanks.
    const std::regex shape(
        R"re(\{"v":1,"salt":"([A-Za-z0-9+/=]{24})","nonce":"([A-Za-z0-9+/=]{16})","ct":"([A-Za-z0-9+/=]+)"\})re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
    // AES-GCM appends a 16-byte tag, so ct holds n+16 bytes, and base64 rounds that up to groups
    // of 4 characters. For example n=1 gives 17 bytes, (17+2)/3 = 6 groups, 24 characters.
    EXPECT_EQ(m[3].length(), static_cast<long>(4 * ((n + 16 + 2) / 3)));
    auto salt = crypto::Base64Decode(m[1].str());
    auto nonce = crypto::Base64Decode(m[2].str());
    auto ct = crypto::Base64Decode(m[3].str());
    ASSERT_TRUE(salt && nonce && ct);
    EXPECT_EQ(salt->size(), 16u);
    EXPECT_EQ(nonce->size(), 12u);
    EXPECT_EQ(ct->size(), n + 16);
  }
}

// Three writes of the same token must differ in salt, nonce and ciphertext.
TEST(FileStore, EveryWriteDrawsAFreshSaltAndNonce) {
  TempDir dir;
  fileStore store(dir / "secret.json", testOpts());
  std::set<std::string> salts, nonces, cts;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store.SetRefresh("same token"));
    auto env = decodeEnvelope(slurp(dir / "secret.json"));
    ASSERT_TRUE(env);
    salts.insert(env->Salt);
    nonces.insert(env->Nonce);
    cts.insert(env->CT);
  }
  EXPECT_EQ(salts.size(), 3u);
  EXPECT_EQ(nonces.size(), 3u);
  EXPECT_EQ(cts.size(), 3u);
}

// Re-derives the key outside the store, with scrypt N=32768, r=8, p=1, a 32-byte output and the
// machine-id string as the password. It then opens the file with that key, which fixes the on-disk
// format to these parameters.
TEST(FileStore, UsesScryptWithTheFixedParametersOverTheMachinePassword) {
  TempDir dir;
  FileStoreOptions o;
  o.machineID = [] { return std::string("halvex-machine:0123456789abcdef"); };
  fileStore store(dir / "secret.json", o);
  ASSERT_TRUE(store.SetRefresh("tok"));
  auto env = decodeEnvelope(slurp(dir / "secret.json"));
  ASSERT_TRUE(env);
  auto salt = crypto::Base64Decode(env->Salt);
  auto key = crypto::Scrypt(crypto::AsBytes("halvex-machine:0123456789abcdef"), *salt, {32768, 8, 1}, 32);
  ASSERT_TRUE(key);
  auto plain = crypto::AesGcmOpen(*key, *crypto::Base64Decode(env->Nonce), *crypto::Base64Decode(env->CT));
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(crypto::ToString(*plain), "tok");
}

// A different machine id derives a different key, so the tag check fails, and the error text must
// not contain the token.
TEST(FileStore, FileFromAnotherMachineIsAnError) {
  TempDir dir;
  ASSERT_TRUE(fileStore(dir / "secret.json", testOpts("machine-a")).SetRefresh("tok"));
  fileStore other(dir / "secret.json", testOpts("machine-b"));
  auto got = other.GetRefresh();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "aes-gcm: message authentication failed");
  EXPECT_EQ(got.error().text.find("tok"), std::string::npos);
}

// Reading accepts any member order, any key case, surrounding blanks, unknown members and
// duplicate members, where the last one wins. It also accepts any version or none, and salts of
// any length, since the salt only feeds the derivation.
TEST(FileStore, ReadsLenientlyWrittenFiles) {
  const auto o = testOpts();
  const crypto::Bytes nonce(12, 7);
  const envelope env = sealBy(o, crypto::Bytes(16, 1), nonce, "tok");
  const envelope shortSalt = sealBy(o, crypto::Bytes(5, 2), nonce, "tok");
  const envelope longSalt = sealBy(o, crypto::Bytes(40, 3), nonce, "tok");
  const envelope emptySalt = sealBy(o, crypto::Bytes{}, nonce, "tok");
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  const std::string s = q(env.Salt), n = q(env.Nonce), c = q(env.CT);
  struct Case {
    std::string name, text;
  };
  const Case kCases[] = {
      {"as written", encodeEnvelope(env)},
      {"final line feed", encodeEnvelope(env) + "\n"},
      {"blanks and line feeds around", " \r\n\t" + encodeEnvelope(env) + " \n\n"},
      {"other member order", "{\"ct\":" + c + ",\"nonce\":" + n + ",\"salt\":" + s + ",\"v\":1}"},
      {"keys in other case", "{\"V\":1,\"SALT\":" + s + ",\"Nonce\":" + n + ",\"cT\":" + c + "}"},
      {"unknown members",
       "{\"x\":[1,{}],\"v\":1,\"salt\":" + s + ",\"nonce\":" + n + ",\"ct\":" + c + ",\"y\":null}"},
      {"version 2", "{\"v\":2,\"salt\":" + s + ",\"nonce\":" + n + ",\"ct\":" + c + "}"},
      {"no version", "{\"salt\":" + s + ",\"nonce\":" + n + ",\"ct\":" + c + "}"},
      {"null version", "{\"v\":null,\"salt\":" + s + ",\"nonce\":" + n + ",\"ct\":" + c + "}"},
      {"blanks between tokens",
       "{ \"v\" : 1 ,\n \"salt\" : " + s + " , \"nonce\":" + n + ", \"ct\" :" + c + " }"},
      {"later duplicate wins", "{\"salt\":\"AAAA\",\"salt\":" + s + ",\"nonce\":" + n + ",\"ct\":" + c + "}"},
      {"salt of 5 bytes", encodeEnvelope(shortSalt)},
      {"salt of 40 bytes", encodeEnvelope(longSalt)},
      {"empty salt", encodeEnvelope(emptySalt)},
  };
  TempDir dir;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    spit(dir / "secret.json", k.text);
    fileStore store(dir / "secret.json", o);
    auto got = store.GetRefresh();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "tok");
  }
}

TEST(FileStore, DamagedFilesGiveErrorsNotCrashes) {
  const auto o = testOpts();
  const envelope env = sealBy(o, crypto::Bytes(16, 1), crypto::Bytes(12, 7), "tok");
  const std::string good = encodeEnvelope(env);
  // Builds the envelope with one member's JSON text replaced. For example, with("salt", "5") gives
  // a numeric salt while the other members stay valid.
  auto with = [&](std::string_view member, const std::string& value) {
    envelope e = env;
    std::string text = "{\"v\":1";
    for (auto [k, v] : {std::pair{"salt", &e.Salt}, {"nonce", &e.Nonce}, {"ct", &e.CT}}) {
      text += ",\"" + std::string(k) + "\":" + (k == member ? value : "\"" + *v + "\"");
    }
    return text + "}";
  };
  std::string flipped = env.CT;
  // Changes one base64 character inside the ciphertext, which the tag check must catch.
  flipped[2] = flipped[2] == 'A' ? 'B' : 'A';
  // Fifteen bytes are shorter than the 16-byte tag, so opening must fail with an authentication
  // error.
  const std::string shortCT = crypto::Base64Encode(std::string(15, 'x'));
  struct Case {
    std::string name, text, want;  // want: a part of the error text
  };
  // Missing or null members decode to empty strings, so those cases stop at the nonce length
  // check, 0 bytes against 12. An empty or too-short ct gets as far as AES-GCM and fails there.
  // Unlike the release base64 decoding, this decoder rejects a line feed and reports its offset,
  // byte 4.
  const Case kCases[] = {
      {"empty file", "", "secret file: "},
      {"only blanks", " \n", "secret file: "},
      {"not JSON", "salt=abc", "secret file: "},
      {"trailing text", good + "x", "secret file: "},
      {"second object", good + good, "secret file: "},
      {"truncated", good.substr(0, good.size() / 2), "secret file: "},
      {"array", "[" + good + "]", "secret file: "},
      {"string", "\"abc\"", "secret file: "},
      {"number", "42", "secret file: "},
      {"salt a number", with("salt", "5"), "salt"},
      {"nonce an object", with("nonce", "{}"), "nonce"},
      {"ct an array", with("ct", "[]"), "ct"},
      {"v a string", "{\"v\":\"1\"}", "v"},
      {"v a fraction", "{\"v\":1.5}", "v"},
      {"salt bad base64", with("salt", "\"AAA\""), "secret file salt: illegal base64 data at input byte 0"},
      {"nonce url-safe base64", with("nonce", "\"____________\""), "secret file nonce: illegal base64"},
      {"ct with a line feed", with("ct", "\"" + env.CT.substr(0, 4) + "\\n" + env.CT.substr(4) + "\""),
       "secret file ct: illegal base64 data at input byte 4"},
      {"salt bad before nonce bad", with("salt", "\"!!!!\"").replace(good.find("nonce") - 2, 0, ""),
       "secret file salt:"},
      {"nonce of 8 bytes", with("nonce", "\"" + crypto::Base64Encode(std::string(8, 'n')) + "\""),
       "secret file nonce: 8 bytes, want 12"},
      {"nonce of 16 bytes", with("nonce", "\"" + crypto::Base64Encode(std::string(16, 'n')) + "\""),
       "secret file nonce: 16 bytes, want 12"},
      {"null", "null", "secret file nonce: 0 bytes, want 12"},
      {"empty object", "{}", "secret file nonce: 0 bytes, want 12"},
      {"null members", "{\"v\":null,\"salt\":null,\"nonce\":null,\"ct\":null}", "secret file nonce: 0 bytes"},
      {"ct altered", with("ct", "\"" + flipped + "\""), "message authentication failed"},
      {"ct shorter than the tag", with("ct", "\"" + shortCT + "\""), "message authentication failed"},
      {"ct empty", with("ct", "\"\""), "message authentication failed"},
      {"salt altered", with("salt", "\"" + crypto::Base64Encode(std::string(16, 'z')) + "\""),
       "message authentication failed"},
  };
  TempDir dir;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    spit(dir / "secret.json", k.text);
    fileStore store(dir / "secret.json", o);
    auto got = store.GetRefresh();
    // The streamed message is built only when the read wrongly succeeds, so value() is valid at
    // that point.
    ASSERT_FALSE(got) << "read " << got.value().size() << " bytes";
    EXPECT_NE(got.error().text.find(k.want), std::string::npos) << got.error().text;
  }
}

// A directory at the path, or a path that runs through a regular file, fails the read. A file of
// (1<<20)+1 bytes, one more than 1 MiB, is refused by its size.
TEST(FileStore, UnreadablePathsAreErrors) {
  TempDir dir;
  fs::create_directory(dir / "adir");
  spit(dir / "afile", "x");
  for (const std::string& path : {dir / "adir", dir / "afile/secret.json"}) {
    SCOPED_TRACE(path);
    auto got = fileStore(path, testOpts()).GetRefresh();
    EXPECT_FALSE(got);
  }
  // Something huge at the path is refused instead of read into memory.
  { std::ofstream(dir / "big") << std::string((1 << 20) + 1, '{'); }
  auto big = fileStore(dir / "big", testOpts()).GetRefresh();
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text.find("larger than"), std::string::npos) << big.error().text;
}

// Sets the process umask for one test and restores the previous umask at scope exit, so mode
// checks do not depend on the umask the runner started with.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Even with umask 022, the directories the store creates get 0700 and the file gets 0600, and the
// file is the only entry left.
TEST(FileStore, CreatesPrivateDirectoriesAndFile) {
  UmaskGuard mask(022);
  TempDir dir;
  fs::create_directory(dir / "kept");
  ::chmod((dir / "kept").c_str(), 0755);
  const std::string path = dir / "kept/a/b/secret.json";
  ASSERT_TRUE(fileStore(path, testOpts()).SetRefresh("tok"));
  EXPECT_EQ(modeOf(dir / "kept"), 0755u);  // existing directories keep their mode
  EXPECT_EQ(modeOf(dir / "kept/a"), 0700u);
  EXPECT_EQ(modeOf(dir / "kept/a/b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(dir / "kept/a/b"), std::set<std::string>{"secret.json"});
}

TEST(FileStore, ReplacedFileDoesNotKeepALooseMode) {
  // With umask 0 and an existing 0666 file, the replacement file must still come out 0600.
  UmaskGuard mask(0);
  TempDir dir;
  const std::string path = dir / "secret.json";
  spit(path, "old", 0666);
  ASSERT_TRUE(fileStore(path, testOpts()).SetRefresh("tok"));
  EXPECT_EQ(modeOf(path), 0600u);
}

// Whatever sits at the old fixed temporary name is neither followed, reused nor changed.
TEST(FileStore, PlantedFilesAtTheTemporaryNameChangeNothing) {
  // With umask 0, any mode the store failed to set itself would show up as loose.
  UmaskGuard mask(0);
  TempDir dir;
  const std::string path = dir / "secret.json";
  spit(dir / "victim", "victim content", 0644);
  // Puts a symlink to another file at path.tmp. The write must neither write through the link nor
  // remove it.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (path + ".tmp").c_str()), 0);
  fileStore store(path, testOpts());
  ASSERT_TRUE(store.SetRefresh("tok"));
  EXPECT_EQ(slurp(dir / "victim"), "victim content");
  EXPECT_EQ(modeOf(dir / "victim"), 0644u);
  // The link is still there, so the store wrote through a different temporary name.
  EXPECT_TRUE(fs::is_symlink(path + ".tmp"));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(modeOf(path), 0600u);

  // A loose-mode file planted there instead.
  fs::remove(path + ".tmp");
  spit(path + ".tmp", "planted", 0666);
  ASSERT_TRUE(store.SetRefresh("tok2"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(slurp(path + ".tmp"), "planted");
  auto got = store.GetRefresh();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "tok2");
  // Only these three names remain, so neither write left a temporary file behind.
  EXPECT_EQ(entries(dir.str()), (std::set<std::string>{"secret.json", "secret.json.tmp", "victim"}));
}

// The rename fails because the target is a non-empty directory. The error names rename, the
// temporary file is removed, and the directory stays intact.
TEST(FileStore, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "secret.json";
  // A non-empty directory at the path cannot be replaced by a file.
  fs::create_directories(path + "/inside");
  auto st = fileStore(path, testOpts()).SetRefresh("tok");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("rename"), std::string::npos) << st.error().text;
  EXPECT_EQ(entries(dir.str()), std::set<std::string>{"secret.json"});
  EXPECT_TRUE(fs::is_directory(path + "/inside"));
}

TEST(FileStore, FailedWriteLeavesOldFileAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "secret.json";
  fileStore store(path, testOpts());
  ASSERT_TRUE(store.SetRefresh("old token"));
  const std::string before = slurp(path);

  // A file-size limit below the envelope's length makes the write itself fail (EFBIG).
  struct rlimit old {};
  // Saves the current file-size limit so it can be restored right after the write.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which would otherwise end the test process, so ignoring
  // it turns the overflow into a failed write.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  // A 20-byte limit is smaller than any envelope, whose salt member alone is longer, so the write
  // must fail partway.
  tiny.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto st = store.SetRefresh("new token");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("write"), std::string::npos) << st.error().text;
  // The old file is untouched and still readable, so no part of the new envelope reached the path.
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(entries(dir.str()), std::set<std::string>{"secret.json"});
  auto got = store.GetRefresh();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "old token");
}

// Creating a directory below a regular file fails. The error names mkdir and the file keeps its
// content.
TEST(FileStore, DirectoryThatCannotBeCreatedIsAnError) {
  TempDir dir;
  spit(dir / "file", "x");
  auto st = fileStore(dir / "file/sub/secret.json", testOpts()).SetRefresh("tok");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("mkdir"), std::string::npos) << st.error().text;
  EXPECT_EQ(slurp(dir / "file"), "x");
}

// Failing either of the first two calls to the random source must abort the write before anything
// reaches the disk, leaving the old file and no temporary file.
TEST(FileStore, FailingRandomSourceWritesNothing) {
  TempDir dir;
  const std::string path = dir / "secret.json";
  ASSERT_TRUE(fileStore(path, testOpts()).SetRefresh("old"));
  const std::string before = slurp(path);
  for (int failAt : {1, 2}) {
    SCOPED_TRACE(failAt);
    auto o = testOpts();
    int calls = 0;
    // Otherwise returns bytes of value 9, so only the injected failure can stop the write.
    o.random = [&](std::size_t n) -> Result<crypto::Bytes> {
      if (++calls == failAt) return Error("random: entropy source failed");
      return crypto::Bytes(n, 9);
    };
    auto st = fileStore(path, o).SetRefresh("new");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "random: entropy source failed");
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(entries(dir.str()), std::set<std::string>{"secret.json"});
  }
}

// A writer killed at any moment leaves the previous envelope or the new one at the path, never a part.
TEST(FileStore, KilledWriterLeavesOldOrNewEnvelope) {
  TempDir dir;
  const std::string path = dir / "secret.json";
  auto o = testOpts();
  o.kdf = {16, 1, 1};  // many writes per round, so kills land in every phase
  // The random sleep lengths make the kills hit different points of the write.
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> seen;
  // Slow disks get more rounds, so the kills still land at many points of the writers' progress.
  for (int round = 0; round < 200 && (round < 25 || seen.size() < 8); ++round) {
    // The child writes ever-changing tokens of varying length until it is killed. A failed write
    // ends it with _exit(3), which the parent reports because it expects death by signal.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      fileStore store(path, o);
      for (long i = 0;; ++i) {
        if (!store.SetRefresh("token-" + std::to_string(round) + "-" + std::to_string(i) +
                              std::string(i % 50, '.')))
          ::_exit(3);
      }
    }
    if (round == 0) {
      // Let the first writer publish once, so every later round has an old envelope to protect.
      for (int i = 0; i < 5000 && !fs::exists(path); ++i) std::this_thread::sleep_for(1ms);
    }
    // Waits up to 150 ms before SIGKILL, which cannot be caught, so the writer stops wherever it
    // happens to be.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, status " << status;

    // The path must exist and hold a complete envelope that decrypts to a token the writer
    // produced.
    ASSERT_TRUE(fs::exists(path)) << "round " << round;
    auto got = fileStore(path, o).GetRefresh();
    ASSERT_TRUE(got) << "round " << round << ": " << got.error().text;
    EXPECT_TRUE(std::regex_match(*got, std::regex(R"(token-\d+-\d+\.*)"))) << *got;
    seen.insert(*got);
  }
  // At least 8 distinct tokens show that the kills landed across many different writes.
  EXPECT_GE(seen.size(), 8u);
}

// machineIDFrom takes the first of the two files whose trimmed content is non-blank and puts a
// fixed 15-character prefix before it. If both files are blank, missing or unreadable, it falls
// back to the host name behind a 20-character prefix.
TEST(MachineID, TakesTheFirstNonBlankIdThenTheHostName) {
  TempDir dir;
  spit(dir / "id-lf", "0123abcd\n");
  spit(dir / "id-bare", "0123abcd");
  spit(dir / "id-padded", "  0123abcd \t\n");
  spit(dir / "other", "ffff0000\n");
  spit(dir / "blank", " \n");
  spit(dir / "empty", "");
  // gethostname gets one byte less than the buffer, so the zeroed last byte always ends the name.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string byHost = machineIDFrom(dir / "missing1", dir / "missing2");
  const std::string byId = machineIDFrom(dir / "id-bare", dir / "missing");
  ASSERT_EQ(byId.size(), 15u + 8u);
  ASSERT_EQ(byId.substr(15), "0123abcd");
  ASSERT_EQ(byHost.size(), 20u + std::string(host).size());
  ASSERT_EQ(byHost.substr(20), host);
  // The prefixes are taken from the function's own output and only checked to be printable, so the
  // table can compare whole results without spelling the prefixes out.
  const std::string idPrefix = byId.substr(0, 15);
  const std::string hostPrefix = byHost.substr(0, 20);
  for (char ch : idPrefix + hostPrefix) ASSERT_TRUE(ch > 0x20 && ch < 0x7f) << "prefixes are printable ASCII";

  struct Case {
    std::string name, etc, dbus, want;
  };
  const Case kCases[] = {
      {"trailing line feed ignored", "id-lf", "other", idPrefix + "0123abcd"},
      {"surrounding blanks ignored", "id-padded", "other", idPrefix + "0123abcd"},
      {"blank first file", "blank", "other", idPrefix + "ffff0000"},
      {"empty first file", "empty", "other", idPrefix + "ffff0000"},
      {"missing first file", "missing", "other", idPrefix + "ffff0000"},
      {"first file a directory", ".", "other", idPrefix + "ffff0000"},
      {"both blank", "blank", "empty", hostPrefix + host},
      {"blank and missing", "missing", "blank", hostPrefix + host},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(machineIDFrom(dir / c.etc, dir / c.dbus), c.want);
  }
  // With no arguments, machineID reads /etc/machine-id first and the D-Bus copy second.
  EXPECT_EQ(machineID(), machineIDFrom("/etc/machine-id", "/var/lib/dbus/machine-id"));
}

// The slow derivation runs on the blocking pool while the loop keeps serving its timers.
TEST(FileStore, KeyDerivationRunsOffTheLoop) {
  TempDir dir;
  FileStoreOptions o;  // the real, slow parameters
  std::atomic<int> derivations{0};
  std::atomic<bool> onLoopThread{false};
  const auto loopThread = std::this_thread::get_id();
  // The store calls machineID once per derivation. Counting the calls counts derivations, and the
  // thread check shows where each one ran.
  o.machineID = [&] {
    ++derivations;
    if (std::this_thread::get_id() == loopThread) onLoopThread = true;
    return std::string("m");
  };
  fileStore store(dir / "secret.json", o);

  boost::asio::io_context ioc;
  int ticks = 0;
  bool done = false;
  std::string got;
  // Runs a set and then a get through the off-loop wrappers while a second coroutine ticks a 1 ms
  // timer. More than 5 ticks show the loop kept running during the slow derivations.
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        auto set = co_await SetRefreshOffLoop(store, "tok");
        EXPECT_TRUE(set);
        auto r = co_await GetRefreshOffLoop(store);
        EXPECT_TRUE(r);
        if (r) got = *r;
        done = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(ioc);
        while (!done) {
          t.expires_after(1ms);
          co_await t.async_wait(boost::asio::use_awaitable);
          ++ticks;
        }
      },
      boost::asio::detached);
  // run_for caps the test at 60 s, and done stays false if the wrappers never finish.
  ioc.run_for(60s);
  ASSERT_TRUE(done);
  EXPECT_EQ(got, "tok");
  // One derivation for the write and one for the read, and neither on the loop thread.
  EXPECT_EQ(derivations.load(), 2);
  EXPECT_FALSE(onLoopThread.load());
  EXPECT_GT(ticks, 5);
}

}  // namespace
}  // namespace halvex::agent
