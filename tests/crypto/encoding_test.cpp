/*
 * Tests the base64 and hex codecs with known vectors, round trips of every byte value, the exact
 * offsets that strict decoding reports, and a variant that skips carriage returns and line feeds
 * but keeps the strict rules otherwise. decoded turns a result into its text or an error marker,
 * so a failure shows up in the compared string.
 */
#include "crypto/encoding.h"

#include <gtest/gtest.h>

namespace halvex::crypto {
namespace {

std::string decoded(const Result<Bytes>& r) {
  return r ? ToString(*r) : "<error: " + r.error().text + ">";
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain, encoded;
  };
  const Case kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(decoded(Base64Decode(c.encoded)), c.plain);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Lengths 0, 37, 74 up to 222 cover each remainder modulo 3, so every padding form is encoded
  // and decoded.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const ByteView part(all.data(), len);
    auto back = Base64Decode(Base64Encode(part));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, Bytes(part.begin(), part.end()));
  }
  // The expected text uses '+' and '/', so the encoder uses the standard alphabet, not the
  // URL-safe one.
  EXPECT_EQ(Base64Encode(std::string_view("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(Base64, StrictDecodingRejects) {
  struct Case {
    std::string_view name, text;
    // The byte index that the error message must name.
    std::size_t offset;
  };
  const Case kCases[] = {
      {"missing padding", "Zg", 0},
      {"one char too many", "Zm9vY", 4},
      {"url-safe alphabet", "-_-_", 0},
      {"blank inside", "Zm9v Yg==", 4},
      {"line feed", "Zm9v\nYmFy", 4},
      {"trailing line feed", "Zm9v\n", 4},
      {"padding in the middle", "Zg==Zm9v", 2},
      {"three padding chars", "Z===", 1},
      {"padding then data", "Zm=v", 3},
      {"only padding", "====", 0},
      {"non-zero unused bits, one pad", "Zm9=", 2},
      {"non-zero unused bits, two pads", "Zh==", 1},
      {"non-ascii", "Zm9\xc3", 3},
      {"nul", std::string_view("Zm\0v", 4), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

TEST(Base64, SkipLinesVariant) {
  struct Case {
    std::string_view name, text, want;
    bool ok;
  };
  const Case kCases[] = {
      {"wrapped lf", "Zm9v\nYmFy\n", "foobar", true},   {"wrapped crlf", "Zm9v\r\nYmFy\r\n", "foobar", true},
      {"inside padding", "Zm8\n=", "fo", true},         {"only line ends", "\r\n\n", "", true},
      {"blank still rejected", "Zm9v YmFy", "", false}, {"tab still rejected", "Zm9v\tYmFy", "", false},
      {"strict rules still apply", "Zg\n", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Base64DecodeSkipLines(c.text);
    ASSERT_EQ(r.ok(), c.ok) << decoded(r);
    if (c.ok) {
      EXPECT_EQ(ToString(*r), c.want);
    }
  }
  // Offsets count the caller's bytes, line ends included.
  auto r = Base64DecodeSkipLines("Zm9v\r\nY!Fy");
  ASSERT_FALSE(r);
  // "Zm9v" takes bytes 0 to 3, the CR and LF bytes 4 and 5, and "Y" byte 6, so the refused "!" is
  // byte 7.
  EXPECT_EQ(r.error().text, "illegal base64 data at input byte 7");
}

TEST(Hex, EncodeAndDecode) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode(std::string_view()), "");
  EXPECT_EQ(decoded(HexDecode("0001abFF")), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(decoded(HexDecode("")), "");
  // Odd length, a non-hex digit in either place, a leading blank and a 0x prefix are each refused;
  // the accepted case above shows that upper-case digits decode too.
  for (std::string_view bad : {"abc", "0g", "g0", " 00", "0x00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HexDecode(bad));
  }
}

}  // namespace
}  // namespace halvex::crypto
