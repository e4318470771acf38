#include "base/format.h"

#include "base/utf8.h"

namespace halvex {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 for an invalid byte.
std::pair<std::int32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  std::uint32_t cp = 0;
  const std::size_t len = DecodeUTF8(s, i, &cp);
  // Length 1 so that Quote steps over exactly the bad byte; e.g. "\xFFa" comes out as \xff
  // followed by a.
  if (len == 0) return {-1, 1};
  return {static_cast<std::int32_t>(cp), len};
}

bool isPrintable(std::int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The C1 controls U+0080 to U+009F and the soft hyphen are escaped.
  if (r < 0xA0 || r == 0xAD) return false;
  // Space separators other than the ASCII blank, format characters and private use are not printed raw.
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x2064) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  // Private use, the two noncharacters at the end of every plane (low 16 bits FFFE or FFFF) and
  // all of U+F0000 and above are escaped.
  if ((r >= 0xE000 && r <= 0xF8FF) || (r & 0xFFFE) == 0xFFFE || r >= 0xF0000) return false;
  return true;
}

void appendHexN(std::string& out, std::uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += kHexDigits[(v >> (4 * k)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      appendHexN(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHexN(out, static_cast<std::uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHexN(out, static_cast<std::uint32_t>(r), 4);
          } else {
            out += "\\U";
            appendHexN(out, static_cast<std::uint32_t>(r), 8);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  return Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace halvex
