#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

typedef struct sd_bus sd_bus;

namespace halvex::dbus {

// One D-Bus connection shared by blocking callers. Calls block: run them off the event loop.
class Bus {
 public:
  // An empty address means the user's session bus, located the usual way (DBUS_SESSION_BUS_ADDRESS,
  // else $XDG_RUNTIME_DIR/bus). Nothing is connected until the first Run.
  explicit Bus(std::string address = {});
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Runs fn with the open connection while holding the bus's lock, so one caller's exchange (a call and
  // the signals it waits for) is never interleaved with another's. Connects first when there is no
  // connection or the old one has closed; a failed connect is returned without calling fn.
  Status Run(const std::function<Status(sd_bus*)>& fn);

  // The process's session-bus connection.
  static Bus& Session();

 private:
  Status ensureOpen();

  std::mutex mu_;
  std::string address_;
  sd_bus* bus_ = nullptr;
};

}  // namespace halvex::dbus
