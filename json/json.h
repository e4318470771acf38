#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small JSON module with the agent's wire rules: strict RFC 8259 reading, member lookup by exact name
// and then without regard to ASCII case (last duplicate wins), raw text of any value kept byte for byte,
// compact writing with <, >, &, U+2028 and U+2029 escaped and invalid UTF-8 written as U+FFFD.
namespace halvex::json {

enum class Type { null, boolean, number, string, array, object };

struct Value;
using Member = std::pair<std::string, Value>;

// One parsed value. `raw` views the source text, so the source must outlive the value.
struct Value {
  // User-provided: clang otherwise checks the implicit constructor while Member is still incomplete.
  Value() noexcept {}

  Type type = Type::null;
  std::string_view raw;         // the exact text of the value, first to last character
  bool boolean = false;         // Type::boolean
  std::string str;              // Type::string, decoded (invalid UTF-8 becomes U+FFFD)
  std::vector<Member> members;  // Type::object, in source order
  std::vector<Value> items;     // Type::array

  // The member that decoding into a field called `name` takes: every key that equals the name exactly or
  // without regard to case maps to it, and the last such key wins. Null when none.
  const Value* Find(std::string_view name) const;
};

// Parses text that holds exactly one JSON value, with white space around it allowed.
std::optional<Value> Parse(std::string_view text, std::string* err = nullptr);

// Parses the first JSON value of text (after leading white space); what follows it is not looked at.
std::optional<Value> ParsePrefix(std::string_view text, std::string* err = nullptr);

// True when text is exactly one valid JSON value (white space around it allowed).
bool Valid(std::string_view text);

// Field decoding for records. In strict mode a member of the wrong type fails the whole decoding;
// in lenient mode it only leaves that field at its zero value. A null member always leaves the zero value.
class Fields {
 public:
  enum class Mode { strict, lenient };

  // `obj` must be an object or null (null decodes to all zero values).
  explicit Fields(const Value& obj, Mode mode = Mode::strict) : obj_(obj), mode_(mode) {}

  Fields& Str(std::string_view name, std::string& out);
  Fields& Int(std::string_view name, std::int64_t& out);
  Fields& Bool(std::string_view name, bool& out);
  // Any value, kept as its raw text; absent leaves `out` empty.
  Fields& Raw(std::string_view name, std::string& out);

  // The member's value when present and not null.
  const Value* Get(std::string_view name) const;

  bool ok() const { return ok_; }
  const std::string& error() const { return err_; }
  void Fail(std::string why);

 private:
  const Value& obj_;
  Mode mode_;
  bool ok_ = true;
  std::string err_;
};

// The integer of a number value: plain integer text within signed 64 bits.
std::optional<std::int64_t> ToInt(const Value& v);

// Appends s as a JSON string with the wire escaping.
void AppendString(std::string& out, std::string_view s);
void AppendInt(std::string& out, std::int64_t v);

// Appends the compact form of raw (one JSON value); false, with `out` unchanged, when raw is not exactly
// one valid JSON value. Number texts and escapes are kept as written; strings get the wire escaping.
bool AppendCompact(std::string& out, std::string_view raw);

}  // namespace halvex::json
