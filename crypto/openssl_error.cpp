#include "crypto/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace halvex::crypto {

Error OpenSSLError(std::string_view what) {
  // The earliest entry names the cause; later ones only add the call chain.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code == 0) return Error(text + ": failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(text + ": " + buf);
}

}  // namespace halvex::crypto
