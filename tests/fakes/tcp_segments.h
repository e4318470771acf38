#pragma once

#include <cstdint>

namespace halvex::fakes {

// Data-carrying TCP segments received so far on a connected socket (each system call that sends a few
// small frames over loopback arrives as one segment); 0 when the kernel will not tell.
std::uint32_t DataSegmentsIn(int fd);

}  // namespace halvex::fakes
