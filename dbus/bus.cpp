/*
 * Keeps one sd-bus connection that opens on first use, guarded by a mutex. Run takes the lock,
 * reopens the connection through ensureOpen when it is missing or has closed, then hands it to the
 * callback. BusError turns sd-bus failures into text and prefers the D-Bus error the peer sent
 * over the errno text.
 */
#include "dbus/bus.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "dbus/bus_error.h"

namespace halvex::dbus {

Bus::Bus(std::string address) : address_(std::move(address)) {}

Bus::~Bus() {
  // Flushing sends any queued outgoing messages before the connection is closed.
  if (bus_) sd_bus_flush_close_unref(bus_);
}

Bus& Bus::Session() {
  // Function-local static with the default empty address: it is built on first use, and every
  // caller shares it.
  static Bus bus;
  return bus;
}

Status Bus::ensureOpen() {
  if (bus_) {
    // Dispatching what is queued notices a peer that hung up since the last use.
    int r = 0;
    do r = sd_bus_process(bus_, nullptr);
    while (r > 0);
    // A negative result from sd_bus_process also leads to a fresh connection.
    if (r >= 0 && sd_bus_is_open(bus_) > 0) return {};
    sd_bus_close_unref(bus_);
    bus_ = nullptr;
  }
  sd_bus* b = nullptr;
  int r = 0;
  if (address_.empty()) {
    r = sd_bus_open_user(&b);
  } else {
    // An explicit address needs the connection assembled step by step. Each step runs only when
    // the one before it succeeded, and the first negative r is kept.
    r = sd_bus_new(&b);
    if (r >= 0) r = sd_bus_set_address(b, address_.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_start(b);
  }
  if (r < 0) {
    if (b) sd_bus_close_unref(b);
    return BusError("connect to the session bus", r);
  }
  bus_ = b;
  return {};
}

Status Bus::Run(const std::function<Status(sd_bus*)>& fn) {
  std::lock_guard lock(mu_);
  if (auto st = ensureOpen(); !st) return st;
  return fn(bus_);
}

Error BusError(std::string_view what, int r, const sd_bus_error* e) {
  std::string text(what);
  if (e && sd_bus_error_is_set(e)) {
    text += ": ";
    text += e->name;
    if (e->message && *e->message) {
      text += ": ";
      text += e->message;
    }
    return Error(text);
  }
  // The sign of r is dropped, so an sd-bus result such as -ENOENT and a plain ENOENT give the same
  // strerror text.
  return Error(text + ": " + std::strerror(r < 0 ? -r : r));
}

}  // namespace halvex::dbus
