/*
 * Converts between bytes and base64 or hex text. Both base64 decoders end in decodeStrict. It
 * scans for foreign characters first, then checks the length, then decodes four characters at a
 * time. It rejects nonzero unused bits, so each byte string has one accepted encoding.
 * Base64DecodeSkipLines drops CR and LF and passes a map back to the original offsets, so that
 * errors name the caller's byte.
 */
#include "crypto/encoding.h"

#include <array>
#include <cstddef>

#include "base/format.h"

namespace halvex::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  // '=' stays kInvalid in this table; decodeStrict handles it by itself.
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = makeDecodeTable();

Error illegalAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// offsets[i] is the position in the caller's text of text[i]; null when they are the same.
Result<Bytes> decodeStrict(std::string_view text, const std::vector<std::size_t>* offsets) {
  auto at = [&](std::size_t i) {
    // Maps an index in text to the caller's offset; without a map the index is used unchanged.
    return offsets ? (i < offsets->size() ? (*offsets)[i] : offsets->size()) : i;
  };
  // A foreign character is the more useful report than a length that is off because of it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // '=' passes this scan; where it may stand is checked during decoding.
    if (text[i] != '=' && kDecode[static_cast<unsigned char>(text[i])] == kInvalid) return illegalAt(at(i));
  }
  // For 10 characters the report points at offset 8, where the two-character remainder starts.
  if (text.size() % 4 != 0) {
    // Point at the first character of the incomplete quantum, as a streaming decoder would.
    return illegalAt(at(text.size() - text.size() % 4));
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t q = 0; q < text.size(); q += 4) {
    // Only the final quantum may hold padding; an earlier '=' fails the table lookup below.
    const bool last = q + 4 == text.size();
    std::uint8_t v[4];
    std::size_t pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[q + k]);
      // At least two characters are needed for one byte, so '=' at position 0 or 1 falls through
      // to the invalid check.
      if (c == '=' && last && k >= 2) {
        // Padding is "xx==" or "xxx=": once started it runs to the end.
        if (k == 2 && text[q + 3] != '=') return illegalAt(at(q + 3));
        pad = 4 - k;
        break;
      }
      v[k] = kDecode[c];
      if (v[k] == kInvalid) return illegalAt(at(q + k));
    }
    // "TQ==" gives T=19 and Q=16, so 19<<2 | 16>>4 = 77, the byte 'M'.
    out.push_back(static_cast<std::uint8_t>(v[0] << 2 | v[1] >> 4));
    if (pad == 2) {
      // Only the top 2 bits of v[1] carry data here, so "TR==" is rejected at offset 1.
      if ((v[1] & 0x0F) != 0) return illegalAt(at(q + 1));
      break;
    }
    out.push_back(static_cast<std::uint8_t>(v[1] << 4 | v[2] >> 2));
    if (pad == 1) {
      if ((v[2] & 0x03) != 0) return illegalAt(at(q + 2));
      break;
    }
    out.push_back(static_cast<std::uint8_t>(v[2] << 6 | v[3]));
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(ByteView data) {
  std::string out;
  // Rounds up to whole quanta: 4 bytes need 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits, which are read out as four 6-bit alphabet indices.
    const std::uint32_t n = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    // One leftover byte ends in "==", and two leftover bytes end in a single "=".
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  return decodeStrict(text, nullptr);
}

Result<Bytes> Base64DecodeSkipLines(std::string_view text) {
  std::string kept;
  std::vector<std::size_t> offsets;
  kept.reserve(text.size());
  offsets.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    kept += text[i];
    // offsets[j] records the original position of kept[j].
    offsets.push_back(i);
  }
  return decodeStrict(kept, &offsets);
}

std::string HexEncode(ByteView data) {
  return Hex(data);
}

Result<Bytes> HexDecode(std::string_view text) {
  // An odd length is rejected before any digit is examined.
  if (text.size() % 2 != 0) return Error("hex: odd length " + std::to_string(text.size()));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0) return Error("hex: invalid byte at offset " + std::to_string(2 * i));
    if (lo < 0) return Error("hex: invalid byte at offset " + std::to_string(2 * i + 1));
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace halvex::crypto
