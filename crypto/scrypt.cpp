/*
 * Derives keyLen bytes from a password and salt with OpenSSL's scrypt KDF. It fetches the
 * algorithm, creates a context from it, and passes the password, salt and the N, r and p costs as
 * an OSSL_PARAM array to a single derive call. The error queue is cleared first, so each failing
 * step reports its own reason through OpenSSLError. The deleters free the algorithm and the
 * context on every return.
 */
#include "crypto/scrypt.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "crypto/openssl_error.h"

namespace halvex::crypto {
namespace {

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

}  // namespace

Result<Bytes> Scrypt(ByteView password, ByteView salt, ScryptParams params, std::size_t keyLen) {
  ERR_clear_error();
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
  if (!kdf) return OpenSSLError("scrypt");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return OpenSSLError("scrypt");

  // OpenSSL only reads these buffers, and an empty password or salt still needs a non-null pointer.
  static std::uint8_t kEmpty = 0;
  auto buf = [](ByteView b) {
    return b.empty() ? static_cast<void*>(&kEmpty) : const_cast<std::uint8_t*>(b.data());
  };
  // Copies the costs into locals whose widths match the uint64 and uint32 constructors, which
  // store pointers to them, so the locals must outlive the derive call.
  std::uint64_t n = params.N;
  std::uint32_t r = params.r;
  std::uint32_t p = params.p;
  const OSSL_PARAM ps[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, buf(password), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, buf(salt), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_end(),
  };
  Bytes key(keyLen);
  // N, r and p are not checked here; a rejection from OpenSSL comes back as an OpenSSLError.
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), ps) != 1) return OpenSSLError("scrypt");
  return key;
}

}  // namespace halvex::crypto
