#pragma once

#include <cstddef>

#include "base/error.h"
#include "crypto/bytes.h"

namespace halvex::crypto {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// AES-256-GCM without associated data. The result is the ciphertext followed by the 16-byte tag.
// The key must be 32 bytes and the nonce 12; a nonce must never be used twice with one key.
Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext);

// Reverses AesGcmSeal. Any tampering, a wrong key or nonce, or input shorter than the tag gives
// an error whose text says that authentication failed; no plaintext is returned then.
Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed);

}  // namespace halvex::crypto
