#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::fakes {

// A stand-in for the local Ollama server: listens on 127.0.0.1 on a free port, on the test's own event
// loop, and answers each connection's one request with a scripted handler. Responses are written byte for
// byte by the script, so it can also misbehave (stall, reset, cut a chunk short).
class FakeOllama {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;                                          // the bytes received, unchanged

    // The value of the first header of that name (case-insensitive); empty when absent.
    std::string Header(std::string_view name) const;
  };

  enum class Framing {
    chunked,  // Transfer-Encoding: chunked; each Send() is one chunk
    close,    // no length: the body ends when the fake closes the connection
    length,   // Content-Length given to Start(); Send() writes raw bytes
  };

  // The script's handle on one connection. Every operation returns false once the connection is gone
  // (the client closed it, or the fake is stopping).
  class Reply {
   public:
    virtual ~Reply() = default;
    // Status line and headers; extra headers are written after Content-Type.
    virtual boost::asio::awaitable<bool> Start(
        int status, Framing framing = Framing::chunked, std::size_t contentLength = 0,
        std::string contentType = "application/x-ndjson",
        std::vector<std::pair<std::string, std::string>> extra = {}) = 0;
    // Body bytes: one chunk when chunked (an empty string is not sent, it would end the body).
    virtual boost::asio::awaitable<bool> Send(std::string_view bytes) = 0;
    // Bytes exactly as given, whatever the framing.
    virtual boost::asio::awaitable<bool> Raw(std::string_view bytes) = 0;
    // Ends the body (the last chunk when chunked) and closes the sending side.
    virtual boost::asio::awaitable<bool> Finish() = 0;
    // Waits; false when the connection went first.
    virtual boost::asio::awaitable<bool> Pause(std::chrono::nanoseconds d) = 0;
    // Waits until the client closes the connection (or the fake stops).
    virtual boost::asio::awaitable<void> Hold() = 0;
    // Drops the connection with a TCP reset.
    virtual void Reset() = 0;
  };

  // Called once per connection with its request. When the handler returns without Finish() or Reset(),
  // the fake closes its side (which ends a close-framed body).
  using Handler = std::function<boost::asio::awaitable<void>(const Request&, Reply&)>;

  // Port 0 takes a free one; the executable, whose model server address is fixed, needs 11434.
  explicit FakeOllama(boost::asio::any_io_executor ex, std::uint16_t port = 0);
  ~FakeOllama();  // closes the listener and every connection
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  std::uint16_t port() const;
  void setHandler(Handler h);
  // Long runs count requests without keeping them; requests() is then empty.
  void setKeepRequests(bool keep);

  // What the fake has seen so far.
  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  std::size_t connectionsAccepted() const;
  // Connections not yet closed on the fake's side. After each answer the fake waits for the client to
  // close, so this falls to 0 once every client has released its socket.
  std::size_t openConnections() const;

  // Ready-made scripts.
  // Each line followed by "\n" as its own chunk, `gap` before each; then the end of the body.
  static Handler Stream(std::vector<std::string> lines, std::chrono::nanoseconds gap = {});
  // A complete answer with Content-Length.
  static Handler Answer(int status, std::string body, std::string contentType = "application/json");
  // The model listing of /api/tags with these names.
  static Handler Tags(const std::vector<std::string>& names);

  // Lines in the shapes Ollama streams.
  static std::string ChatLine(std::string_view model, std::string_view content);
  static std::string GenerateLine(std::string_view model, std::string_view response);
  // The final line: done true, done_reason "stop", the durations and counts given.
  static std::string DoneLine(std::string_view model, std::int64_t promptEvalCount, std::int64_t evalCount,
                              std::int64_t totalDuration, std::int64_t evalDuration, bool chat = true);

  struct State;  // shared with the connections, which may outlive the fake by a few loop turns

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvex::fakes
