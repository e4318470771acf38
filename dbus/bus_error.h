#pragma once

#include <systemd/sd-bus.h>

#include <string_view>

#include "base/error.h"

namespace halvex::dbus {

// "<what>: <D-Bus error name>: <message>" when the peer sent an error, else "<what>: <strerror(-r)>".
Error BusError(std::string_view what, int r, const sd_bus_error* e = nullptr);

}  // namespace halvex::dbus
