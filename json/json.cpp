/*
 * Reads, checks, compacts and writes JSON text. One recursive-descent Parser serves four entry
 * points: Parse builds a Value tree from the whole text, ParsePrefix stops after the first value,
 * Valid builds no tree, and AppendCompact builds no tree but writes the compact form into the
 * caller's string while reading. Each Value gets its type, its decoded content and, in raw, the
 * slice of input it was read from. Fields reads named members of an object through Value::Find; in
 * strict mode it records the first type mismatch, in lenient mode it skips mismatches.
 * AppendString and AppendInt write single values.
 */
#include "json/json.h"

#include <charconv>
#include <cstring>

#include "base/utf8.h"

namespace halvex::json {
namespace {

// The limit applies to containers only; the top container has depth 0, so depths 0 through 10000
// give 10001 nested levels.
constexpr int kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

bool isWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Encodes one code point as 1 to 4 bytes. Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9. parseString passes no surrogates and nothing above 0x10FFFF.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
std::size_t utf8Len(std::string_view s, std::size_t i, std::uint32_t* cpOut = nullptr) {
  std::uint32_t cp = 0;
  const std::size_t len = DecodeUTF8(s, i, &cp);
  if (cpOut) *cpOut = cp;
  return len;
}

// Returns -1 for a non-hex character, which hex4 treats as a bad escape.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive-descent reader. With a null target it only validates; with `compact` set it also writes the
// compact form of what it reads.
class Parser {
 public:
  Parser(std::string_view text, std::string* compact) : s_(text), compact_(compact) {}

  // With wholeText false, as ParsePrefix uses it, the bytes after the first value are not looked
  // at, and pos_ stays right after that value.
  bool parseTop(Value* v, bool wholeText) {
    skipWS();
    if (!parseValue(v, 0)) return false;
    if (wholeText) {
      skipWS();
      if (pos_ != s_.size()) return fail("invalid character after top-level value");
    }
    return true;
  }

  const std::string& error() const { return err_; }

 private:
  // Only the first message is kept, tagged with the offset where reading stopped. The result is
  // always false, so callers can write `return fail(...)`.
  bool fail(const char* why) {
    if (err_.empty()) err_ = std::string(why) + " at offset " + std::to_string(pos_);
    return false;
  }

  void skipWS() {
    while (pos_ < s_.size() && isWS(s_[pos_])) ++pos_;
  }

  // These do nothing unless a compact output string was given.
  void emit(char c) {
    if (compact_) *compact_ += c;
  }
  void emit(std::string_view t) {
    if (compact_) compact_->append(t);
  }

  // A truncated word such as "tru" at the end of the input fails, because the slice is shorter
  // than the word.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    emit(word);
    return true;
  }

  // `depth` counts the containers around the value; the limit is on containers only, so a scalar may sit
  // inside the deepest container allowed.
  bool parseValue(Value* v, int depth) {
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
    const std::size_t start = pos_;
    bool ok = false;
    switch (s_[pos_]) {
      case '{':
        ok = parseObject(v, depth);
        break;
      case '[':
        ok = parseArray(v, depth);
        break;
      case '"':
        if (v) v->type = Type::string;
        ok = parseString(v ? &v->str : nullptr);
        break;
      case 't':
        ok = literal("true");
        if (v) v->type = Type::boolean, v->boolean = true;
        break;
      case 'f':
        ok = literal("false");
        if (v) v->type = Type::boolean;
        break;
      case 'n':
        ok = literal("null");
        if (v) v->type = Type::null;
        break;
      default:
        // Every other first character goes to parseNumber, which reports it as not starting a
        // value.
        ok = parseNumber();
        if (v) v->type = Type::number;
    }
    // raw starts after any leading white space, because callers skip it first, and for containers
    // it includes the inner white space, e.g. "[ 1 ]".
    if (ok && v) v->raw = s_.substr(start, pos_ - start);
    return ok;
  }

  bool parseObject(Value* v, int depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    if (v) v->type = Type::object;
    ++pos_;
    emit('{');
    skipWS();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      emit('}');
      return true;
    }
    for (;;) {
      skipWS();
      // A trailing comma, as in {"a":1,}, fails here because a key must follow the comma.
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected object key");
      std::string key;
      if (!parseString(v ? &key : nullptr)) return false;
      skipWS();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected colon after object key");
      ++pos_;
      emit(':');
      skipWS();
      if (v) {
        // The member is appended before its value is parsed, so the value is filled in place.
        // Duplicate keys are all kept in input order.
        v->members.emplace_back(std::move(key), Value{});
        if (!parseValue(&v->members.back().second, depth + 1)) return false;
      } else if (!parseValue(nullptr, depth + 1)) {
        return false;
      }
      skipWS();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        emit(',');
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        emit('}');
        return true;
      }
      return fail("expected comma or end of object");
    }
  }

  bool parseArray(Value* v, int depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    if (v) v->type = Type::array;
    ++pos_;
    emit('[');
    skipWS();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      emit(']');
      return true;
    }
    for (;;) {
      // For a trailing comma in an array, as in [1,], the ']' reaches parseNumber and fails there.
      skipWS();
      if (v) {
        v->items.emplace_back();
        if (!parseValue(&v->items.back(), depth + 1)) return false;
      } else if (!parseValue(nullptr, depth + 1)) {
        return false;
      }
      skipWS();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        emit(',');
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        emit(']');
        return true;
      }
      return fail("expected comma or end of array");
    }
  }

  // A leading zero ends the integer part, so in "01" only "0" is read. The '1' then fails in the
  // caller as a character after the value, or as a missing comma or end.
  bool parseNumber() {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (!digit()) return fail("invalid character looking for beginning of value");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    // The number text is copied unchanged into the compact form.
    emit(s_.substr(start, pos_ - start));
    return true;
  }

  // Reads exactly four hex digits into a code point, e.g. "00e9" gives 0xE9. On failure pos_ is
  // not moved.
  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > s_.size()) return fail("invalid escape");
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexVal(s_[pos_ + k]);
      if (h < 0) return fail("invalid escape");
      out = (out << 4) | static_cast<std::uint32_t>(h);
    }
    pos_ += 4;
    return true;
  }

  // The compact form keeps escapes as written, escapes <, >, &, U+2028 and U+2029, and writes a byte
  // that starts no valid UTF-8 sequence as \ufffd, the character the reader makes of it: the form travels
  // in WebSocket text messages, which must be UTF-8. Other bytes are copied as they are.
  bool parseString(std::string* out) {
    ++pos_;
    emit('"');
    for (;;) {
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        emit('"');
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("invalid character in string literal");
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return fail("unexpected end of JSON input");
        const char e = s_[pos_ + 1];
        const std::size_t escStart = pos_;
        pos_ += 2;
        char simple = 0;
        switch (e) {
          case '"':
            simple = '"';
            break;
          case '\\':
            simple = '\\';
            break;
          case '/':
            simple = '/';
            break;
          case 'b':
            simple = '\b';
            break;
          case 'f':
            simple = '\f';
            break;
          case 'n':
            simple = '\n';
            break;
          case 'r':
            simple = '\r';
            break;
          case 't':
            simple = '\t';
            break;
          case 'u': {
            std::uint32_t cp;
            if (!hex4(cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate pairs only with an escaped low surrogate right after it.
              std::uint32_t lo = 0;
              if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                const std::size_t save = pos_;
                pos_ += 2;
                if (!hex4(lo)) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  pos_ = save;
                  cp = 0xFFFD;
                }
              } else {
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            if (out) appendUTF8(*out, cp);
            // The compact form keeps the escape text as written, both halves of a pair included.
            emit(s_.substr(escStart, pos_ - escStart));
            continue;
          }
          default:
            return fail("invalid escape");
        }
        if (out) *out += simple;
        emit(s_.substr(escStart, 2));
        continue;
      }
      const auto uc = static_cast<unsigned char>(c);
      if (uc < 0x80) {
        // <, > and & are escaped only in the compact form; the decoded string gets the character
        // itself.
        if (compact_ && (c == '<' || c == '>' || c == '&')) {
          emit(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
        } else {
          emit(c);
        }
        if (out) *out += c;
        ++pos_;
        continue;
      }
      std::uint32_t cp = 0;
      const std::size_t len = utf8Len(s_, pos_, &cp);
      if (len == 0) {
        if (out) out->append("\xEF\xBF\xBD");
        emit("\\ufffd");
        ++pos_;
        continue;
      }
      // U+2028 and U+2029 are escaped only in the compact form; the decoded string keeps their
      // UTF-8 bytes.
      if (cp == 0x2028 || cp == 0x2029) {
        emit(cp == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        emit(s_.substr(pos_, len));
      }
      if (out) out->append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string* compact_;
  std::string err_;
};

// ASCII case folding plus the two non-ASCII letters that fold onto ASCII ones (KELVIN SIGN to k,
// LONG S to s), so a key matches a field name the way case-insensitive matching is expected to.
bool equalFold(std::string_view key, std::string_view name) {
  // Only the key side folds the two non-ASCII letters: the extra bytes are skipped so that one
  // letter matches one name byte, e.g. KELVIN SIGN followed by "ind" matches "Kind". Any other
  // non-ASCII byte in the key gives false, though Find has already tried an exact match.
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    char a = key[i];
    const char b = name[j];
    if (static_cast<unsigned char>(a) >= 0x80) {
      if (key.substr(i, 3) == "\xE2\x84\xAA") {
        a = 'k', i += 2;
      } else if (key.substr(i, 2) == "\xC5\xBF") {
        a = 's', i += 1;
      } else {
        return false;
      }
    }
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a) != lower(b)) return false;
    ++i, ++j;
  }
  return i == key.size() && j == name.size();
}

}  // namespace

// Every member is scanned and the last match wins, exact or folded, so for {"a":1,"A":2} Find("a")
// returns the 2.
const Value* Value::Find(std::string_view name) const {
  const Value* found = nullptr;
  for (const auto& [key, val] : members) {
    if (key == name || equalFold(key, name)) found = &val;
  }
  return found;
}

// The whole text must be one value with only white space around it. On failure err, when given,
// gets the first error message.
std::optional<Value> Parse(std::string_view text, std::string* err) {
  Value v;
  Parser p(text, nullptr);
  if (!p.parseTop(&v, true)) {
    if (err) *err = p.error();
    return std::nullopt;
  }
  return v;
}

// Reads only the first value and ignores any text after it.
std::optional<Value> ParsePrefix(std::string_view text, std::string* err) {
  Value v;
  Parser p(text, nullptr);
  if (!p.parseTop(&v, false)) {
    if (err) *err = p.error();
    return std::nullopt;
  }
  return v;
}

// A null target makes the parser check the text without building a tree.
bool Valid(std::string_view text) {
  Parser p(text, nullptr);
  return p.parseTop(nullptr, true);
}

// Any '.', 'e' or 'E' rules a number out, so "1.0" and "1e2" are not integers. from_chars rejects
// values outside 64 bits and reads "-0" as 0.
std::optional<std::int64_t> ToInt(const Value& v) {
  if (v.type != Type::number) return std::nullopt;
  std::string_view t = v.raw;
  if (t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return out;
}

// The first message is kept. Later calls still assign fields whose types match, because only Fail
// checks ok_.
void Fields::Fail(std::string why) {
  if (ok_) err_ = std::move(why);
  ok_ = false;
}

// An absent member, a null member and a non-object all give nullptr, so the field keeps its value
// and no error is recorded.
const Value* Fields::Get(std::string_view name) const {
  if (obj_.type != Type::object) return nullptr;
  const Value* v = obj_.Find(name);
  if (!v || v->type == Type::null) return nullptr;
  return v;
}

// On a type mismatch, strict mode records an error quoting at most 16 bytes of the member's text,
// and lenient mode leaves out unchanged.
Fields& Fields::Str(std::string_view name, std::string& out) {
  if (const Value* v = Get(name)) {
    if (v->type == Type::string) {
      out = v->str;
    } else if (mode_ == Mode::strict) {
      Fail("json: cannot unmarshal " + std::string(v->raw.substr(0, 16)) + " into string field " +
           std::string(name));
    }
  }
  return *this;
}

Fields& Fields::Int(std::string_view name, std::int64_t& out) {
  if (const Value* v = Get(name)) {
    if (auto i = ToInt(*v)) {
      out = *i;
    } else if (mode_ == Mode::strict) {
      Fail("json: cannot unmarshal " + std::string(v->raw.substr(0, 24)) + " into integer field " +
           std::string(name));
    }
  }
  return *this;
}

Fields& Fields::Bool(std::string_view name, bool& out) {
  if (const Value* v = Get(name)) {
    if (v->type == Type::boolean) {
      out = v->boolean;
    } else if (mode_ == Mode::strict) {
      Fail("json: cannot unmarshal " + std::string(v->raw.substr(0, 16)) + " into boolean field " +
           std::string(name));
    }
  }
  return *this;
}

// Unlike Get, a null member counts here, so out becomes "null". An absent member leaves out
// unchanged.
Fields& Fields::Raw(std::string_view name, std::string& out) {
  if (obj_.type != Type::object) return *this;
  if (const Value* v = obj_.Find(name)) out.assign(v->raw);
  return *this;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = utf8Len(s, i, &cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest result, "-9223372036854775808", is 20 characters and fits in 24. to_chars writes
  // no terminator, so only [buf, p) is appended.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

bool AppendCompact(std::string& out, std::string_view raw) {
  // What out held before is kept. On refusal, out is cut back to this mark, which drops the
  // partial compact form written before the error.
  const std::size_t mark = out.size();
  Parser p(raw, &out);
  if (!p.parseTop(nullptr, true)) {
    out.resize(mark);
    return false;
  }
  return true;
}

}  // namespace halvex::json
