#pragma once

#include <cstddef>

#include "base/error.h"
#include "crypto/bytes.h"

namespace halvex::crypto {

// n bytes from OpenSSL's CSPRNG (RAND_bytes), or its error.
Result<Bytes> RandomBytes(std::size_t n);

}  // namespace halvex::crypto
