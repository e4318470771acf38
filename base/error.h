#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace halvex {

// An error as a value: the text is what a "%v" log line prints. Secrets never go into `text`.
struct Error {
  std::string text;
  // WebSocket close status when the error is the peer's (or our) close; 0 otherwise.
  int closeStatus = 0;

  Error() = default;
  explicit Error(std::string t, int close = 0) : text(std::move(t)), closeStatus(close) {}
};

// A value or an error. Result<void> carries only the error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result() : v_(T{}) {}
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT

  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace halvex
