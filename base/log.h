#pragma once

#include <string_view>

namespace halvex::log {

// Lines carry the date and time in UTC from now on (the run path and -enroll); before this call,
// local time is used.
void UseUTC();

// Writes one whole line to standard error with the time prefix; a line feed is added when missing.
void Line(std::string_view message);

// Redirects log output to a file descriptor (tests); -1 restores standard error.
void SetFd(int fd);

}  // namespace halvex::log
