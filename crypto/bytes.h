/*
 * Defines the byte buffer and read-only view types, conversions between them and strings, and wipe
 * helpers backed by OPENSSL_cleanse.
 */
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Reinterprets the characters without copying; the view stays valid only as long as the storage
// behind s.
inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string ToString(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Overwrites key material in a way the compiler may not drop.
inline void Wipe(std::span<std::uint8_t> b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}
inline void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace halvex::crypto
