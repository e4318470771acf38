/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or piece by piece through
 * Sha256Hasher, which owns an EVP_MD_CTX for its lifetime. The hasher keeps its first failure in
 * failed_ and err_. Update does nothing after a failure, and Final returns that failure, so
 * callers check a single result at the end.
 */
#include "crypto/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/openssl_error.h"

namespace halvex::crypto {

Result<Digest> Sha256(ByteView data) {
  // Clearing the queue first keeps errors from earlier, unrelated OpenSSL calls out of what
  // OpenSSLError sees if this digest fails.
  ERR_clear_error();
  Digest d{};
  unsigned int len = 0;
  // Any reported length other than the 32 bytes of Digest counts as a failure.
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size())
    return OpenSSLError("sha256");
  return d;
}

Sha256Hasher::Sha256Hasher() {
  ERR_clear_error();
  ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    failed_ = true;
    err_ = OpenSSLError("sha256");
  }
}

Sha256Hasher::~Sha256Hasher() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256Hasher::Update(ByteView data) {
  if (failed_) return;
  ERR_clear_error();
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
    failed_ = true;
    err_ = OpenSSLError("sha256");
  }
}

Result<Digest> Sha256Hasher::Final() {
  if (failed_) return err_;
  ERR_clear_error();
  Digest d{};
  unsigned int len = 0;
  const bool ok = EVP_DigestFinal_ex(ctx_, d.data(), &len) == 1 && len == d.size();
  // Set even on success, so a later Update is ignored and a later Final returns the error set
  // below instead of touching a finished context.
  failed_ = true;
  if (!ok) {
    err_ = OpenSSLError("sha256");
    return err_;
  }
  err_ = Error("sha256: hasher already finished");
  return d;
}

}  // namespace halvex::crypto
