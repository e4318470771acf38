#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

struct sd_bus;
struct sd_bus_message;

namespace halvex::testing {

// A scripted Secret Service on a bus of the test's own, for the paths a real keyring will not take on
// demand: prompts, dismissed prompts, odd read results, failing calls, a service that leaves the bus.
// It records every call it receives as one line of text.
class FakeSecretService {
 public:
  struct Script {
    bool listLogin = true;                    // Collections includes the login collection
    bool unlockPrompt = false;                // Unlock answers with a prompt instead of the object
    bool createPrompt = false;                // CreateItem answers with a prompt
    bool deletePrompt = false;                // Delete answers with a prompt
    bool dismiss = false;                     // prompts complete as dismissed
    bool promptNeverCompletes = false;        // Prompt is answered but Completed never comes
    std::optional<std::string> unlockResult;  // the object an unlock reports instead of the requested one
    std::optional<std::string> readValue;     // GetSecret returns this instead of the stored value
    std::set<std::string> hang;               // members that get no reply at all
    // member -> (D-Bus error name, message) to answer with
    std::map<std::string, std::pair<std::string, std::string>> fail;
  };

  struct Item {
    std::string collection, path, label, secret, contentType;
    std::vector<std::pair<std::string, std::string>> attributes;  // in the order sent
    std::size_t paramsSize = 0;
  };

  // Connects to the bus and takes the name org.freedesktop.secrets.
  FakeSecretService(const std::string& address, Script script);
  ~FakeSecretService();
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  const std::string& StartError() const { return startError_; }
  // An item that exists before the test's calls.
  void Seed(const std::string& collection, std::vector<std::pair<std::string, std::string>> attributes,
            std::string secret);
  // Leaves the bus (its connection closes).
  void Stop();

  std::vector<std::string> Calls();
  void ClearCalls();
  std::set<std::string> Senders();
  std::vector<Item> Items();
  // Waits (up to 10 s) until a call line starting with prefix has been recorded.
  bool WaitForCall(const std::string& prefix);

  // Answers one message on the fake's thread (the bus callback).
  int Dispatch(sd_bus_message* m);

 private:
  std::string newPrompt(std::vector<std::string> result, bool isArray);
  void run();

  sd_bus* bus_ = nullptr;
  std::string startError_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  std::mutex mu_;
  Script script_;
  std::vector<std::string> calls_;
  std::set<std::string> senders_;
  std::vector<Item> items_;
  struct Prompt {
    std::vector<std::string> result;
    bool isArray = true;
  };
  std::map<std::string, Prompt> prompts_;
  int next_ = 0;
};

}  // namespace halvex::testing
