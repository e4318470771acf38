#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A stand-in for the Ollama server, for demos on machines without one: it lists one model and streams
// a short canned answer in Ollama's NDJSON shapes at a model's pace, saying in the answer that it is a
// stand-in. It is not a model and never pretends to be one.
namespace halvex::standin {

struct Options {
  std::uint16_t port = 11434;  // 0: any free port
  std::string model = "halvex-standin:latest";
  std::chrono::milliseconds tokenGap{40};  // 25 tokens/s, a small model on a modest GPU
};

class Server {
 public:
  // One line per request served, for the operator watching.
  using Output = std::function<void(std::string_view)>;

  // Listens at once on 127.0.0.1; throws boost::system::system_error when the port cannot be had.
  Server(boost::asio::any_io_executor ex, Options opts, Output out);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The canned answer to a prompt, as the pieces a model would stream (words with their leading blank).
std::vector<std::string> AnswerTokens(std::string_view prompt);

// What the stand-in says about itself.
inline constexpr std::string_view kNotice = "halvex-standin-ollama is a stand-in for Ollama, not a model";

}  // namespace halvex::standin
