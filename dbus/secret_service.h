#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dbus/bus.h"

namespace halvex::dbus {

// Client of the freedesktop Secret Service (org.freedesktop.secrets). Items are addressed by a service
// name and a user name, stored as the attributes `username` and `service`, in the login collection when
// the service lists it, else in the default collection. Every call blocks, possibly for as long as the
// user takes to answer an unlock prompt: run it off the event loop.
class SecretService {
 public:
  struct Options {
    // Limit for each method call. A prompt is waited for separately: a user may take a while, and the
    // wait ends early when the service leaves the bus. Zero or less: no limit.
    std::chrono::microseconds callTimeout = std::chrono::seconds(25);
    // Limit for a prompt's Completed signal. Zero or less: no limit.
    std::chrono::microseconds promptTimeout{0};
  };

  explicit SecretService(Bus& bus) : SecretService(bus, Options{}) {}
  SecretService(Bus& bus, Options opts) : bus_(bus), opts_(opts) {}

  // Creates or replaces the item with this secret.
  Status Set(std::string_view service, std::string_view user, std::string_view secret);
  // The item's secret; nullopt when no item matches (kept apart from every failure).
  Result<std::optional<std::string>> Get(std::string_view service, std::string_view user);
  // Deletes the first matching item; false when none matched.
  Result<bool> Delete(std::string_view service, std::string_view user);

  // The client over the process's session-bus connection.
  static SecretService& Session();

 private:
  Bus& bus_;
  Options opts_;
};

}  // namespace halvex::dbus
