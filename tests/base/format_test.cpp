/*
 * Checks Quote against a table of escaping cases and Hex on a few bytes and on empty input.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace halvex {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case kCases[] = {
      {"plain", "llama3:8b", R"("llama3:8b")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string_view("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"nul", std::string_view("a\0b", 3), R"("a\x00b")"},
      {"printable unicode kept", "caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"invalid utf8 byte", "a\xFFz", R"("a\xffz")"},
      {"truncated sequence", "\xE6\x97", R"("\xe6\x97")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"C1 control", "\xC2\x85", R"("\u0085")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Hex, LowerCaseNoSeparators) {
  // Each byte gives two lower-case digits, and the leading zero byte shows that each one is
  // padded.
  EXPECT_EQ(Hex(std::string_view("\x00\xAB\x10\xFF", 4)), "00ab10ff");
  EXPECT_EQ(Hex(std::string_view()), "");
}

}  // namespace
}  // namespace halvex
