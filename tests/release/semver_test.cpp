/*
 * Table tests for parseSemver, Newer and TrimSpace. parseSemver trims Unicode white space, drops
 * one lowercase v, and reads three dot-separated decimal numbers that each fit in int64. It
 * ignores anything after a - or + that follows the third number, and any failure yields Valid
 * false with all zeros. Newer compares only those three numbers, so suffixes never make a version
 * newer and an invalid side always gives false.
 */
#include <gtest/gtest.h>

#include "release/manifest.h"

namespace halvex::release {
namespace {

TEST(ParseSemver, Table) {
  struct Case {
    std::string_view text;
    bool valid;
    std::int64_t major = 0, minor = 0, patch = 0;
  };
  // A leading sign is accepted on the first two numbers only when the value is not negative, so +1
  // and -0 parse but -1 does not. On the third number a + or - starts the suffix, so 1.2.+3 has no
  // patch. Leading zeros are allowed, and INT64_MAX is the largest value accepted.
  const Case kCases[] = {
      {"1.2.3", true, 1, 2, 3},
      {"v1.2.3", true, 1, 2, 3},
      {" 1.2.3\n", true, 1, 2, 3},
      {"\t v1.2.3 \r\n", true, 1, 2, 3},
      {"\xC2\xA0"
       "1.2.3\xE2\x80\x83",
       true, 1, 2, 3},  // no-break space and em space are white space
      {"1.2.3-rc.1", true, 1, 2, 3},
      {"1.2.3+build.7", true, 1, 2, 3},
      {"1.2.3-rc.1+build.7", true, 1, 2, 3},
      {"1.2.3-", true, 1, 2, 3},
      {"01.02.03", true, 1, 2, 3},
      {"1.+2.3", true, 1, 2, 3},
      {"+1.2.3", true, 1, 2, 3},
      {"-0.1.2", true, 0, 1, 2},
      {"0.0.0", true, 0, 0, 0},
      {"9223372036854775807.0.00009223372036854775807", true, INT64_MAX, 0, INT64_MAX},
      {"V1.2.3", false},
      {"vv1.2.3", false},
      {"v 1.2.3", false},
      {"v", false},
      {"", false},
      {"   ", false},
      {"1.2", false},
      {"1", false},
      {"1.2.3.4", false},
      {"1..3", false},
      {".1.2", false},
      {"1.2.", false},
      {"1.-2.3", false},
      {"1.2.-3", false},
      {"1.2.+3", false},
      {"-1.2.3", false},
      {"+-1.2.3", false},
      {"++1.2.3", false},
      {"1.2.3.4-rc", false},
      {"1.2. 3", false},
      {"1 .2.3", false},
      {"1.2.3x", false},
      {"1.2.0x3", false},
      {"1.2.3_4", false},
      {"1,2,3", false},
      {"9223372036854775808.0.0", false},
      {"1.18446744073709551617.0", false},
      {"-9223372036854775808.0.0", false},
      {"\xD9\xA1.2.3", false},  // Arabic-Indic digit one
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const Semver v = parseSemver(c.text);
    EXPECT_EQ(v.Valid, c.valid);
    // Invalid texts report all zeros.
    EXPECT_EQ(v.Major, c.major);
    EXPECT_EQ(v.Minor, c.minor);
    EXPECT_EQ(v.Patch, c.patch);
  }
}

// Numbers are compared major first, then minor, then patch, so 1.10.0 beats 1.9.9 because 10 > 9.
// -0.0.0 reads as 0.0.0, so 0.0.1 is newer than it.
TEST(Newer, Table) {
  struct Case {
    std::string_view candidate, reference;
    bool newer;
  };
  const Case kCases[] = {
      {"1.10.0", "1.9.9", true},  // numbers, not text
      {"1.9.9", "1.10.0", false},
      {"1.2.4", "1.2.3", true},
      {"1.3.0", "1.2.99", true},
      {"2.0.0", "1.99.99", true},
      {"1.2.3", "1.2.4", false},
      {"1.2.3", "1.3.0", false},
      {"1.2.3", "2.0.0", false},
      {"1.2.3", "1.2.3", false},
      {"1.2.3", "1.2.3-rc1", false},  // suffixes are dropped, so these are equal
      {"1.2.3-rc1", "1.2.3", false},
      {"1.2.3+b2", "1.2.3+b1", false},
      {"v1.0.1", "1.0.0", true},
      {"0.0.1", "-0.0.0", true},
      {"9223372036854775807.0.0", "9223372036854775806.99.99", true},
      {"1.0.0", "bad", false},
      {"bad", "1.0.0", false},
      {"", "", false},
      {"1.4", "1.0.0", false},
      {"V2.0.0", "1.0.0", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.candidate) + " over " + std::string(c.reference));
    EXPECT_EQ(Newer(c.candidate, c.reference), c.newer);
  }
}

// Only leading and trailing white space is removed, including multi-byte Unicode separators. Inner
// blanks stay, and a string made only of white space becomes empty.
TEST(TrimSpace, UnicodeWhiteSpaceOnlyAtTheEnds) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r a b \xC2\x85\xE3\x80\x80"), "a b");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B"
                      "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xE2\x80\xA8"), "");
}

}  // namespace
}  // namespace halvex::release
