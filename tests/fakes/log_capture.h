#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "fakes/secrets.h"

namespace halvex::fakes {

// Collects the process log for the life of the object. On the way out, no credential the test stored may
// show up in it.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("hx-log", MFD_CLOEXEC)) { log::SetFd(fd_); }
  ~LogCapture() {
    log::SetFd(-1);
    ExpectNoSecrets(Text(), "the log");
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, time stamps included.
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

  // The messages without their time stamp ("YYYY/MM/DD HH:MM:SS "); a line without one shows up as
  // "<unprefixed> LINE", so no comparison passes by accident.
  std::vector<std::string> Lines() const {
    static const std::regex kLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
    const std::string text = Text();
    std::vector<std::string> out;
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

  bool Has(std::string_view line) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool HasPrefix(std::string_view prefix) const {
    const auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

 private:
  int fd_;
};

}  // namespace halvex::fakes
