/*
 * Checks the halvex::json parser, field decoder, writer and compactor through table-driven cases.
 * Valid and Parse accept exactly one JSON value nested at most 10001 containers deep, while
 * ParsePrefix stops after the first value. Parse also gives decoded strings, the exact raw text of
 * each value, and a case-folding Find where the last matching key wins. Fields reads typed members
 * into caller variables and records a failure unless it is lenient. AppendString and AppendCompact
 * write escaped output, and AppendCompact leaves its output untouched when the input is invalid.
 */
#include "json/json.h"

#include <gtest/gtest.h>

namespace halvex::json {
namespace {

// Each case is one whole input, and ok says whether Valid accepts it. The last two rows show that
// Valid checks only the grammar: invalid UTF-8 bytes and lone surrogate escapes inside a string
// still pass.
TEST(Valid, AcceptsExactlyOneValue) {
  struct Case {
    std::string_view name, text;
    bool ok;
  };
  const Case kCases[] = {
      {"object", R"({"a":1})", true},
      {"surrounding white space", " \t\r\n{\"a\":[1,2]}\n", true},
      {"null", "null", true},
      {"scalar", "-0.5e+3", true},
      {"empty", "", false},
      {"only space", "  ", false},
      {"two values", "{} {}", false},
      {"trailing comma", "[1,]", false},
      {"leading zero", "01", false},
      {"bare minus", "-", false},
      {"dot without digits", "1.", false},
      {"exponent without digits", "1e", false},
      {"plus sign", "+1", false},
      {"single quotes", "'a'", false},
      {"raw control char in string", "\"a\x01\"", false},
      {"bad escape", R"("\x")", false},
      {"short unicode escape", R"("\u12")", false},
      {"unterminated", R"({"a":"b)", false},
      {"literal typo", "nul", false},
      {"vertical tab is not space", "\v1", false},
      {"invalid utf8 accepted", "\"\xff\"", true},
      {"lone surrogate escape accepted", R"("\ud800")", true},
  };
  // SCOPED_TRACE attaches the case name to any failure in the loop body, so the failing row can be
  // identified.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Valid(c.text), c.ok);
  }
}

TEST(Valid, DepthLimit) {
  // 10001 opening brackets is the deepest nesting that is accepted, and 10002 is refused.
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  EXPECT_TRUE(Valid(deep));
  std::string tooDeep(10002, '[');
  tooDeep += std::string(10002, ']');
  EXPECT_FALSE(Valid(tooDeep));
  // The limit is on containers: a scalar may sit in the deepest one.
  const std::string scalarInside = std::string(10001, '[') + "1" + std::string(10001, ']');
  EXPECT_TRUE(Valid(scalarInside));
  std::string out;
  // AppendCompact must accept the same depth as Valid, including this deepest scalar.
  EXPECT_TRUE(AppendCompact(out, scalarInside));
  // Object members count toward depth as well: this builds 10001 levels of {"a": with null in the
  // innermost one.
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 10001; ++i) s += "{\"a\":";
    return s + "null" + std::string(10001, '}');
  }();
  EXPECT_TRUE(Valid(objects));
}

TEST(Parse, StringDecoding) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case kCases[] = {
      {"escapes", R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {"unicode escape", R"("\u00e9\u65e5")", "\xC3\xA9\xE6\x97\xA5"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {"lone low surrogate", R"("\ude00")", "\xEF\xBF\xBD"},
      {"high then non-low escape", R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"invalid byte", "\"a\xffz\"", "a\xEF\xBF\xBDz"},
      {"overlong encoding", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->str, c.want);
  }
}

TEST(Parse, RawTextIsExact) {
  const std::string text = R"({"payload" :  { "model" : "x",  "n":[1, 2 ] } , "z":1})";
  auto v = Parse(text);
  ASSERT_TRUE(v);
  // raw is the exact source slice of the value, with its inner spacing kept and no surrounding
  // space.
  EXPECT_EQ(v->Find("payload")->raw, R"({ "model" : "x",  "n":[1, 2 ] })");
}

TEST(Parse, PrefixIgnoresTrailingText) {
  // ParsePrefix ignores whatever follows the first complete value; Parse of the same text fails
  // because of that trailing text.
  auto v = ParsePrefix(R"({"models":[]} garbage {)");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, Type::object);
  EXPECT_FALSE(Parse(R"({"models":[]} garbage {)"));
}

// Keys match regardless of case, and when several keys fold to the same one, the later key in the
// text wins whatever its case.
TEST(Find, CaseInsensitiveLastWins) {
  auto v = Parse(R"({"t":"a","T":"b","x":1})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("t")->str, "b");
  v = Parse(R"({"T":"b","t":"a"})");
  EXPECT_EQ(v->Find("t")->str, "a");
  v = Parse(R"({"Session":"s"})");
  EXPECT_EQ(v->Find("session")->str, "s");
  // KELVIN SIGN folds to k.
  v = Parse(
      "{\"\xE2\x84\xAA"
      "ey\":1}");
  EXPECT_NE(v->Find("key"), nullptr);
  // An absent key gives nullptr rather than a null value.
  EXPECT_EQ(v->Find("missing"), nullptr);
}

// Int takes only integer literals that fit in int64. 1.0 and 1e3 fail even though they are whole
// numbers, and INT64_MAX+1 fails. A null or absent key leaves n at its prior 0 and keeps ok()
// true.
TEST(Fields, IntegerRules) {
  struct Case {
    std::string_view name, text;
    bool ok;
    std::int64_t want;
  };
  const Case kCases[] = {
      {"plain", R"({"n":42})", true, 42},
      {"negative", R"({"n":-7})", true, -7},
      {"minus zero", R"({"n":-0})", true, 0},
      {"max", R"({"n":9223372036854775807})", true, INT64_MAX},
      {"min", R"({"n":-9223372036854775808})", true, INT64_MIN},
      {"overflow", R"({"n":9223372036854775808})", false, 0},
      {"fraction", R"({"n":1.0})", false, 0},
      {"exponent", R"({"n":1e3})", false, 0},
      {"string", R"({"n":"1"})", false, 0},
      {"null keeps zero", R"({"n":null})", true, 0},
      {"absent keeps zero", R"({})", true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.text);
    ASSERT_TRUE(v);
    std::int64_t n = 0;
    // Fields is strict by default, so a wrong type turns ok() false.
    Fields f(*v);
    f.Int("n", n);
    EXPECT_EQ(f.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(n, c.want);
    }
  }
}

// In lenient mode a wrong-typed field is skipped without failing: device keeps "old" and interval
// keeps 9, while user_code is still read. The same JSON fails in strict mode.
TEST(Fields, LenientModeEmptiesOnlyTheWrongField) {
  auto v = Parse(R"({"device_code":5,"user_code":"ABCD","interval":"x"})");
  ASSERT_TRUE(v);
  std::string device = "old", user;
  std::int64_t interval = 9;
  Fields f(*v, Fields::Mode::lenient);
  f.Str("device_code", device).Str("user_code", user).Int("interval", interval);
  EXPECT_TRUE(f.ok());
  EXPECT_EQ(device, "old");  // untouched: callers decode into fresh records
  EXPECT_EQ(user, "ABCD");
  EXPECT_EQ(interval, 9);

  Fields strict(*v);
  strict.Str("device_code", device);
  EXPECT_FALSE(strict.ok());
}

TEST(Fields, BoolAndNull) {
  auto v = Parse(R"({"a":true,"b":null,"c":1})");
  bool a = false, b = true, c = false;
  Fields f(*v);
  f.Bool("a", a).Bool("b", b);
  EXPECT_TRUE(f.ok());
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);  // null leaves the field as it was
  // The same Fields is reused after a success; the number under c still turns ok() false, so the
  // state carries across calls.
  f.Bool("c", c);
  EXPECT_FALSE(f.ok());
}

TEST(Writer, StringEscaping) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case kCases[] = {
      {"html", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"quote backslash", R"(a"\)", R"("a\"\\")"},
      {"controls", std::string_view("\n\r\t\b\f\x01\x1f", 7), R"("\n\r\t\b\f\u0001\u001f")"},
      {"separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"invalid utf8", "a\xff\xC3", R"("a\ufffd\ufffd")"},
      {"valid multibyte kept", "\xE6\x97\xA5\xF0\x9F\x98\x80", "\"\xE6\x97\xA5\xF0\x9F\x98\x80\""},
      {"del kept", "\x7f", "\"\x7f\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Compact, RemovesSpaceEscapesHtmlKeepsNumbers) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case kCases[] = {
      {"spaces", " { \"a\" : [ 1 , 2 ] ,\n \"b\" : { } } ", R"({"a":[1,2],"b":{}})"},
      {"html in strings", R"({"m":"<b> & </b>"})", R"({"m":"\u003cb\u003e \u0026 \u003c/b\u003e"})"},
      {"spaces inside strings kept", R"({"m":"a  b"})", R"({"m":"a  b"})"},
      {"number text kept", "[1.50, -0, 1E+2, 10e-1]", "[1.50,-0,1E+2,10e-1]"},
      {"escapes kept as written", R"(["\u0041\/\n"])", R"(["\u0041\/\n"])"},
      {"line separator", "[\"\xE2\x80\xA8\"]", R"(["\u2028"])"},
      {"invalid utf8 as replacement", "{\"k\xff\":\"a\xC3 \xED\xA0\x80\"}",
       R"({"k\ufffd":"a\ufffd \ufffd\ufffd\ufffd"})"},
      {"scalar", " true ", "true"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // "prefix:" is 7 characters long, so substr(7) below takes only the compacted text.
    std::string out = "prefix:";
    ASSERT_TRUE(AppendCompact(out, c.in));
    EXPECT_EQ(out, "prefix:" + std::string(c.want));
    // Compacting is idempotent.
    std::string again;
    ASSERT_TRUE(AppendCompact(again, out.substr(7)));
    EXPECT_EQ(again, out.substr(7));
  }
}

TEST(Compact, RefusesInvalidAndLeavesOutputAlone) {
  // Each input must return false and leave "keep" unchanged. That includes "{\"a\":1}}", which has
  // one extra closer. No partial output is ever appended.
  for (std::string_view bad : {"", "{", "not json", "{} []", "[1,]", "{\"a\":1}}"}) {
    SCOPED_TRACE(bad);
    std::string out = "keep";
    EXPECT_FALSE(AppendCompact(out, bad));
    EXPECT_EQ(out, "keep");
  }
}

}  // namespace
}  // namespace halvex::json
