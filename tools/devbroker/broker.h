#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A broker for trying an agent on one machine: it accepts an agent on 127.0.0.1, welcomes it with the
// settings given, sends it prompts as requests and shows the streamed answers as text.
namespace halvex::devbroker {

struct Options {
  std::uint16_t port = 8765;  // 0: any free port
  std::int64_t maxConcurrency = 2;
  std::int64_t heartbeatMs = 20000;
  std::int64_t reqTimeoutMs = 120000;
  std::string model;  // empty: the first model the agent announced
  std::string op = "chat";
  // Sent one after another, each when the one before has ended.
  std::vector<std::string> prompts;
};

class Broker {
 public:
  // Receives everything the broker shows, in pieces as they arrive (answers stream in fragments).
  using Output = std::function<void(std::string_view)>;
  // Called once when the broker is done: 0 when every request ended with its usage, 1 otherwise.
  using Exit = std::function<void(int status)>;

  // Listens at once; throws boost::system::system_error when the port cannot be had.
  Broker(boost::asio::any_io_executor ex, Options opts, Output out, Exit exit);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  std::uint16_t Port() const;

  // A line typed by the operator: a command (/cancel [id], /close [code [reason]], /quit, /help) or a
  // prompt, which is sent at once, not waiting for answers in flight.
  void Input(std::string_view line);
  // No more input: the broker exits once every prompt it was given has been answered.
  void InputEnded();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The help text of the commands.
std::string_view CommandHelp();

}  // namespace halvex::devbroker
