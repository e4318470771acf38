#include "fakes/tcp_segments.h"

// The kernel's own header: the C library's copy of tcp_info ends before the segment counters, and the
// two cannot be included together, so this file stays apart from anything that pulls in the other.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace halvex::fakes {

std::uint32_t DataSegmentsIn(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_data_segs_in;
}

}  // namespace halvex::fakes
