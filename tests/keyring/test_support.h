/*
 * Test helpers: EnvGuard sets or unsets one environment variable for a scope and then puts back
 * the earlier value, or its absence. LogCapture is brought into this namespace.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "fakes/log_capture.h"
#include "fakes/secrets.h"

namespace halvex::testing {

// Sets or unsets an environment variable for one scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  // Left empty when the variable was unset at construction, so the destructor unsets it again
  // rather than setting it to an empty value.
  std::optional<std::string> old_;
};

using fakes::LogCapture;

}  // namespace halvex::testing
