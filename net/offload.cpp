#include "net/offload.h"

namespace halvex::net {

boost::asio::thread_pool& BlockingPool() {
  // Intentionally leaked: tasks still running at exit must not be joined by a static destructor.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace halvex::net
