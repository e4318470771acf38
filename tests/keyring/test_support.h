#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"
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
  std::optional<std::string> old_;
};

// Collects the process log for one scope; Lines() gives the messages without their time prefix. No
// credential the tests stored may show up in it.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("hx-log", MFD_CLOEXEC)) { log::SetFd(fd_); }
  ~LogCapture() {
    log::SetFd(-1);
    fakes::ExpectNoSecrets(Text(), "the log");
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string text;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return text;
  }

  std::vector<std::string> Lines() const {
    const std::string text = Text();
    std::vector<std::string> out;
    static const std::regex kLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::smatch m;
      out.push_back(std::regex_match(line, m, kLine) ? m[1].str() : "<unprefixed> " + line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace halvex::testing
