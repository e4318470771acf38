#pragma once

#include <cstddef>

#include "crypto/bytes.h"

namespace halvex::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// Plain Ed25519 (RFC 8032: no context, no pre-hash) over msg. A key that is not 32 bytes, a signature
// that is not 64 bytes, or a key OpenSSL refuses verifies nothing; there is no separate error, because
// every caller treats "cannot check" exactly like "does not verify".
bool Ed25519Verify(ByteView pub, ByteView msg, ByteView sig);

}  // namespace halvex::crypto
