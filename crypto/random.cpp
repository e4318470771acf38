/*
 * Returns n bytes from RAND_bytes. An n above INT_MAX is refused because RAND_bytes takes an int,
 * and an n of zero skips the call.
 */
#include "crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "crypto/openssl_error.h"

namespace halvex::crypto {

Result<Bytes> RandomBytes(std::size_t n) {
  if (n > INT_MAX) return Error("random: request too large");
  ERR_clear_error();
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) return OpenSSLError("random");
  return out;
}

}  // namespace halvex::crypto
