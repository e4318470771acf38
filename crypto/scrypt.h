#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "crypto/bytes.h"

namespace halvex::crypto {

struct ScryptParams {
  std::uint64_t N = 32768;  // cost, a power of two greater than 1
  std::uint32_t r = 8;
  std::uint32_t p = 1;
};

// scrypt (RFC 7914) through OpenSSL's EVP_KDF "SCRYPT". Needs 128 * N * r bytes of memory and takes
// noticeable processor time with the default parameters: call it off the event loop.
Result<Bytes> Scrypt(ByteView password, ByteView salt, ScryptParams params, std::size_t keyLen);

}  // namespace halvex::crypto
