#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

struct sd_bus;

namespace halvex::testing {

// A dbus-daemon of the test's own (session type, no service activation) with a temporary HOME and
// XDG_RUNTIME_DIR, and optionally a gnome-keyring-daemon on it. Everything started is killed, and the
// directory removed, on destruction.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon runs; else why it does not.
  const std::string& StartError() const { return startError_; }
  const std::string& Address() const { return address_; }
  const std::string& Dir() const { return dir_; }

  // Starts gnome-keyring-daemon with only the secrets component and the password on standard input, which
  // creates and unlocks the login collection; returns once the login collection is listed.
  Status StartGnomeKeyring(const std::string& password);

  // Stops the bus daemon (every connection to it closes) and starts a new one at the same address.
  Status RestartDaemon();

 private:
  Status startDaemon();
  void stop(pid_t& pid);

  std::string dir_;
  std::string address_;
  std::string startError_;
  pid_t daemon_ = -1;
  pid_t keyring_ = -1;
};

// Calls on a bus of the test's own, to look at what the code under test left behind.
class BusProbe {
 public:
  explicit BusProbe(const std::string& address);
  ~BusProbe();
  BusProbe(const BusProbe&) = delete;
  BusProbe& operator=(const BusProbe&) = delete;

  bool NameHasOwner(const std::string& name);
  Result<std::vector<std::string>> Collections();
  Result<std::vector<std::string>> Search(const std::string& collection,
                                          const std::vector<std::pair<std::string, std::string>>& attrs);
  Result<std::vector<std::pair<std::string, std::string>>> ItemAttributes(const std::string& item);
  Result<std::string> ItemLabel(const std::string& item);
  // The content type and value of the item's secret, through a "plain" session.
  Result<std::pair<std::string, std::string>> ItemSecret(const std::string& item);

 private:
  sd_bus* bus_ = nullptr;
};

}  // namespace halvex::testing
