// The JSON reader, field decoding, writer and compactor, checked against a separate strict reading of
// RFC 8259 and against each other.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "json/json.h"

using namespace halvex;
using fuzz::Require;

namespace {

// Containers the reader accepts inside one another; RFC 8259 leaves the limit to the implementation.
constexpr int kMaxNesting = 10001;

// RFC 8259 grammar, one function per production, kept plain so it is obviously right. Bytes >= 0x80
// inside strings must form UTF-8 only when `utf8` is set: the agent's reader takes any bytes there (they
// decode to U+FFFD), while everything the agent writes must be UTF-8.
class Strict {
 public:
  Strict(std::string_view s, bool utf8) : s_(s), utf8_(utf8) {}

  bool Whole() {
    ws();
    if (!value(0)) return false;
    ws();
    return i_ == s_.size();
  }

  // Where the first value ends (after leading white space), or npos when it is not a value.
  std::size_t PrefixEnd() {
    ws();
    return value(0) ? i_ : std::string_view::npos;
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  void ws() {
    while (at(' ') || at('\t') || at('\n') || at('\r')) ++i_;
  }

  bool value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    if (depth > kMaxNesting) return false;
    ++i_;
    ws();
    if (at('}')) return ++i_, true;
    for (;;) {
      ws();
      if (!at('"') || !string()) return false;
      ws();
      if (!at(':')) return false;
      ++i_;
      ws();
      if (!value(depth)) return false;
      ws();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (at('}')) return ++i_, true;
      return false;
    }
  }

  bool array(int depth) {
    if (depth > kMaxNesting) return false;
    ++i_;
    ws();
    if (at(']')) return ++i_, true;
    for (;;) {
      ws();
      if (!value(depth)) return false;
      ws();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (at(']')) return ++i_, true;
      return false;
    }
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // number = [ minus ] int [ frac ] [ exp ]
  bool number() {
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return false;
    }
    if (at('.')) {
      ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    return true;
  }

  bool string() {
    ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= s_.size() ||
                std::string_view("0123456789abcdefABCDEF").find(s_[i_]) == std::string_view::npos)
              return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (c >= 0x80 && utf8_) {
        const std::size_t n = fuzz::Utf8SeqLen(s_, i_);
        if (n == 0) return false;
        i_ += n;
        continue;
      }
      ++i_;
    }
    return false;
  }

  std::string_view s_;
  bool utf8_;
  std::size_t i_ = 0;
};

bool strictWhole(std::string_view s, bool utf8) {
  return Strict(s, utf8).Whole();
}

// -?(0|[1-9][0-9]*) within signed 64 bits, by comparing digit strings.
bool plainInt64(std::string_view t) {
  const bool neg = !t.empty() && t[0] == '-';
  std::string_view d = neg ? t.substr(1) : t;
  if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (d.size() > 1 && d[0] == '0') return false;
  const std::string_view limit = neg ? "9223372036854775808" : "9223372036854775807";
  return d.size() < limit.size() || (d.size() == limit.size() && d <= limit);
}

// Walked with a work list, not recursion: the reader accepts 10001 levels, more than a checking frame
// per level fits on the stack under ASan.
bool sameValue(const json::Value& a0, const json::Value& b0) {
  std::vector<std::pair<const json::Value*, const json::Value*>> todo{{&a0, &b0}};
  while (!todo.empty()) {
    const auto [a, b] = todo.back();
    todo.pop_back();
    if (a->type != b->type) return false;
    switch (a->type) {
      case json::Type::null:
        break;
      case json::Type::boolean:
        if (a->boolean != b->boolean) return false;
        break;
      case json::Type::number:  // the compactor keeps number texts
        if (a->raw != b->raw) return false;
        break;
      case json::Type::string:
        if (a->str != b->str) return false;
        break;
      case json::Type::array:
        if (a->items.size() != b->items.size()) return false;
        for (std::size_t k = 0; k < a->items.size(); ++k) todo.emplace_back(&a->items[k], &b->items[k]);
        break;
      case json::Type::object:
        if (a->members.size() != b->members.size()) return false;
        for (std::size_t k = 0; k < a->members.size(); ++k) {
          if (a->members[k].first != b->members[k].first) return false;
          todo.emplace_back(&a->members[k].second, &b->members[k].second);
        }
        break;
    }
  }
  return true;
}

// What the writer and the compactor promise about strings on the wire: no raw <, >, &, U+2028, U+2029,
// and no white space between tokens.
void checkWireForm(std::string_view out) {
  Require(strictWhole(out, true), "written JSON is not strict RFC 8259 UTF-8");
  bool inString = false;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const char c = out[k];
    Require(c != '<' && c != '>' && c != '&', "unescaped <, > or & in written JSON");
    Require(out.substr(k, 3) != "\xE2\x80\xA8" && out.substr(k, 3) != "\xE2\x80\xA9",
            "unescaped U+2028 or U+2029 in written JSON");
    if (inString) {
      if (c == '\\') {
        ++k;
      } else if (c == '"') {
        inString = false;
      }
    } else {
      Require(c != ' ' && c != '\t' && c != '\n' && c != '\r', "white space between tokens in compact JSON");
      inString = c == '"';
    }
  }
}

void checkNumber(const json::Value& v) {
  const auto i = json::ToInt(v);
  Require(i.has_value() == plainInt64(v.raw), "ToInt disagrees with the integer rule");
  if (i) {
    std::string back;
    json::AppendInt(back, *i);
    Require(back == (v.raw == "-0" ? "0" : v.raw), "AppendInt does not give back the integer text");
  }
}

void checkObject(const json::Value& v) {
  for (std::size_t k = 0; k < v.members.size(); ++k) {
    const auto& [key, val] = v.members[k];
    Require(fuzz::ValidUtf8(key), "decoded key is not UTF-8");
    // A key always finds a member, and none before its own last exact duplicate.
    const json::Value* found = v.Find(key);
    Require(found != nullptr, "Find misses an existing key");
    for (std::size_t later = k + 1; later < v.members.size(); ++later)
      if (v.members[later].first == key) Require(found != &val, "Find ignored a later duplicate");
  }
  // Lenient decoding never fails; strict decoding fails exactly on a wrong type.
  const std::string_view firstKey = v.members.empty() ? std::string_view() : v.members[0].first;
  for (std::string_view name : {std::string_view("t"), firstKey}) {
    const json::Value* m = v.Find(name);
    const bool present = m != nullptr && m->type != json::Type::null;
    std::string s;
    std::int64_t n = 0;
    bool b = false;
    std::string raw;
    json::Fields lenient(v, json::Fields::Mode::lenient);
    lenient.Str(name, s).Int(name, n).Bool(name, b).Raw(name, raw);
    Require(lenient.ok(), "lenient decoding failed");
    Require(raw == (m ? m->raw : std::string_view()), "Raw is not the member's text");
    Require(s == (present && m->type == json::Type::string ? m->str : ""), "lenient Str");
    Require(b == (present && m->type == json::Type::boolean && m->boolean), "lenient Bool");

    std::string s2;
    json::Fields strict(v);
    strict.Str(name, s2);
    Require(strict.ok() == (!present || m->type == json::Type::string), "strict Str");
    std::int64_t n2 = 0;
    json::Fields strictInt(v);
    strictInt.Int(name, n2);
    Require(strictInt.ok() == (!present || json::ToInt(*m).has_value()), "strict Int");
    Require(n == n2, "lenient and strict Int differ");
  }
}

void checkTree(const json::Value& root) {
  std::vector<const json::Value*> todo{&root};
  while (!todo.empty()) {
    const json::Value& v = *todo.back();
    todo.pop_back();
    switch (v.type) {
      case json::Type::string:
        Require(fuzz::ValidUtf8(v.str), "decoded string is not UTF-8");
        break;
      case json::Type::number:
        checkNumber(v);
        break;
      case json::Type::array:
        for (const auto& item : v.items) todo.push_back(&item);
        break;
      case json::Type::object:
        checkObject(v);
        for (const auto& member : v.members) todo.push_back(&member.second);
        break;
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const bool valid = json::Valid(in);
  Require(valid == strictWhole(in, false), "Valid disagrees with the strict validator");
  if (strictWhole(in, true)) Require(valid, "strict RFC 8259 text refused");

  const auto parsed = json::Parse(in);
  Require(parsed.has_value() == valid, "Parse disagrees with Valid");

  // The prefix reader stops where the first value ends and keeps its exact text.
  const std::size_t end = Strict(in, false).PrefixEnd();
  const auto prefix = json::ParsePrefix(in);
  Require(prefix.has_value() == (end != std::string_view::npos), "ParsePrefix disagrees with the validator");
  if (prefix) {
    const std::size_t start = in.find_first_not_of(" \t\n\r");
    Require(prefix->raw.data() == in.data() + start && start + prefix->raw.size() == end,
            "ParsePrefix raw is not the value's text");
  }

  std::string compact = "pre";
  const bool compacted = json::AppendCompact(compact, in);
  Require(compacted == valid, "AppendCompact disagrees with Valid");
  if (!compacted) {
    Require(compact == "pre", "a refused AppendCompact changed its output");
  } else {
    Require(compact.compare(0, 3, "pre") == 0, "AppendCompact lost what was before");
    const std::string_view c = std::string_view(compact).substr(3);
    checkWireForm(c);
    std::string again;
    Require(json::AppendCompact(again, c), "compact form refused");
    Require(again == c, "compacting is not idempotent");
    const auto reparsed = json::Parse(c);
    Require(reparsed.has_value(), "compact form does not parse");
    Require(reparsed->raw == c, "compact form has white space around it");
    Require(sameValue(*parsed, *reparsed), "compact form parses to another value");
    checkTree(*parsed);
  }

  // The writer: any bytes become a JSON string that reads back as the same text when it was UTF-8.
  std::string written;
  json::AppendString(written, in);
  checkWireForm(written);
  const auto str = json::Parse(written);
  Require(str && str->type == json::Type::string, "written string does not parse as a string");
  if (fuzz::ValidUtf8(in)) Require(str->str == in, "written string reads back differently");
  return 0;
}
