#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/bytes.h"

namespace halvex::crypto {

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string Base64Encode(ByteView data);
inline std::string Base64Encode(std::string_view data) {
  return Base64Encode(AsBytes(data));
}

// Strict: the length is a multiple of 4, only alphabet characters, "=" only as the final one or two
// characters, and unused bits of the last character zero, so every byte string has exactly one encoding.
// Nothing is skipped, not even line feeds.
Result<Bytes> Base64Decode(std::string_view text);

// As Base64Decode, but CR and LF anywhere in the text are skipped first (wrapped base64 in signed files).
// Error offsets still count bytes of the original text.
Result<Bytes> Base64DecodeSkipLines(std::string_view text);

// Lower-case hexadecimal without separators.
std::string HexEncode(ByteView data);
inline std::string HexEncode(std::string_view data) {
  return HexEncode(AsBytes(data));
}

// Accepts either letter case; the length must be even.
Result<Bytes> HexDecode(std::string_view text);

}  // namespace halvex::crypto
