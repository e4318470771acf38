/*
 * Writes log lines with a date and time prefix to one descriptor shared by the whole process.
 * UseUTC and SetFd set atomics that each Line call reads; Line builds the whole line first and
 * then writes it under a mutex, so threads never interleave inside a line.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace halvex::log {
namespace {

std::atomic<bool> gUTC{false};
std::atomic<int> gFd{STDERR_FILENO};
std::mutex gMu;

}  // namespace

void UseUTC() {
  gUTC = true;
}

void SetFd(int fd) {
  gFd = fd < 0 ? STDERR_FILENO : fd;
}

void Line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (gUTC) {
    gmtime_r(&now, &tm);
  } else {
    localtime_r(&now, &tm);
  }
  char prefix[80];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix;
  line.append(message);
  // Never empty here: the prefix alone is 20 characters.
  if (line.back() != '\n') line += '\n';

  // One write per line keeps lines whole even when other processes share the descriptor.
  std::lock_guard lock(gMu);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(gFd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A zero-length write or any error other than EINTR drops the rest of the line.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace halvex::log
