/*
 * Seals and opens AES-256-GCM messages through OpenSSL's EVP interface, with no associated data.
 * Both functions run checkSizes, clear the thread's OpenSSL error queue and build a fresh context
 * owned by CtxPtr, then do one update and one final step. Seal writes the ciphertext and then the
 * tag into one buffer. Open splits the tag off the end and hands it to OpenSSL before the final
 * step. On a mismatch it wipes its output and returns the shared kAuthFailed rather than an
 * OpenSSL reason.
 */
#include "crypto/aesgcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <string>

#include "crypto/openssl_error.h"

namespace halvex::crypto {
namespace {

// Lets CtxPtr free the context on every return path, including the early error returns.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Every authentication failure returns this one value, so tampering, a wrong key and a too-short
// input look the same to callers.
const Error kAuthFailed("aes-gcm: message authentication failed");

Status checkSizes(ByteView key, ByteView nonce, std::size_t len) {
  if (key.size() != kAesGcmKeySize)
    return Error("aes-gcm: key must be 32 bytes, got " + std::to_string(key.size()));
  if (nonce.size() != kAesGcmNonceSize)
    return Error("aes-gcm: nonce must be 12 bytes, got " + std::to_string(nonce.size()));
  // EVP takes lengths as int, so this bound keeps every int cast below in range, with room left
  // for the appended tag.
  if (len > INT_MAX - 2 * kAesGcmTagSize) return Error("aes-gcm: input too large");
  return {};
}

// EVP treats a null buffer as "no data" inconsistently; empty spans may carry one.
const std::uint8_t* ptr(ByteView b) {
  static const std::uint8_t kEmpty = 0;
  // An empty span may have a null data pointer, so the address of a static zero byte is passed
  // instead, always with length zero.
  return b.data() ? b.data() : &kEmpty;
}

}  // namespace

Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext) {
  if (auto st = checkSizes(key, nonce, plaintext.size()); !st) return st.error();
  // Clears stale entries so that OpenSSLError reports this call's own reason.
  ERR_clear_error();
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  // The cipher is chosen first with no key or IV, then the IV length is set, and only then are key
  // and nonce loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return OpenSSLError("aes-gcm");
  // For a 5-byte plaintext, bytes 0-4 hold the ciphertext and bytes 5-20 the tag.
  Bytes out(plaintext.size() + kAesGcmTagSize);
  int n = 0;
  int fin = 0;
  // GCM adds no padding, so update plus final must yield exactly plaintext.size() bytes; any other
  // count is treated as a failure. The tag can be read only after the final step.
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, ptr(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1 ||
      static_cast<std::size_t>(n + fin) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          out.data() + plaintext.size()) != 1)
    return OpenSSLError("aes-gcm");
  return out;
}

Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed) {
  if (auto st = checkSizes(key, nonce, sealed.size()); !st) return st.error();
  if (sealed.size() < kAesGcmTagSize) return kAuthFailed;
  // A 20-byte sealed input gives 4 bytes of ciphertext, with the tag at offsets 4-19.
  const std::size_t ctLen = sealed.size() - kAesGcmTagSize;
  ERR_clear_error();
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return OpenSSLError("aes-gcm");
  Bytes out(ctLen);
  int n = 0;
  int fin = 0;
  // The tag must be set before the final step, which is where GCM checks it.
  std::uint8_t tag[kAesGcmTagSize];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(ctLen), sealed.end(), tag);
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, ptr(sealed), static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), tag) != 1)
    return OpenSSLError("aes-gcm");
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
    // Unauthenticated plaintext must not linger in memory.
    OPENSSL_cleanse(out.data(), out.size());
    // The refused tag leaves queue entries that must not become the reason of a later
    // OpenSSLError.
    ERR_clear_error();
    return kAuthFailed;
  }
  return out;
}

}  // namespace halvex::crypto
