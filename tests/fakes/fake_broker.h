#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::fakes {

// A broker on 127.0.0.1 (plain or TLS) on the test's own event loop. Each accepted WebSocket is handed
// to a scripted handler; the upgrade itself can be refused, redirected, stalled or decorated.
class FakeBroker {
 public:
  struct Message {
    std::string text;
    bool binary = false;
  };

  // The script's handle on one connection.
  // Arguments are views: g++ 12 mishandles temporaries with destructors inside co_await, so callers
  // keep their strings in named variables.
  class Peer {
   public:
    virtual ~Peer() = default;
    // The next message; nullopt when the connection ended (see closeCode()).
    virtual boost::asio::awaitable<std::optional<Message>> Read() = 0;
    // Like Read, but nullopt also after `limit`.
    virtual boost::asio::awaitable<std::optional<Message>> ReadFor(std::chrono::nanoseconds limit) = 0;
    virtual boost::asio::awaitable<bool> Send(std::string_view text, bool binary = false) = 0;
    // Sends a close frame and waits for the agent's answer to it. Messages the agent sent before it saw
    // the close stay for Read.
    virtual boost::asio::awaitable<void> Close(std::uint16_t code, std::string_view reason) = 0;
    // Writes bytes straight to the socket (malformed frames).
    virtual boost::asio::awaitable<bool> SendRaw(std::string_view bytes) = 0;
    // A protocol ping; pong payloads that come back are collected in pongs() while Read runs.
    virtual boost::asio::awaitable<bool> Ping(std::string_view payload) = 0;
    virtual std::vector<std::string> pongs() const = 0;
    virtual boost::asio::awaitable<void> Pause(std::chrono::nanoseconds d) = 0;
    // The close frame the agent sent, if any (-1 when none arrived).
    virtual int closeCode() const = 0;
    virtual std::string closeReason() const = 0;
    // The upgrade request's headers, lower-case names, as received.
    virtual const std::vector<std::pair<std::string, std::string>>& upgradeHeaders() const = 0;
    virtual void Drop() = 0;   // closes the TCP connection at once
    virtual void Reset() = 0;  // aborts it with a TCP reset
    // Stops reading from the socket after the message in progress (a broker that stalls).
    virtual void StopReading() = 0;
    // Data-carrying TCP segments received from the agent so far: how many writes its messages took.
    virtual std::uint32_t DataSegmentsIn() const = 0;
  };

  using Handler = std::function<boost::asio::awaitable<void>(Peer&)>;

  enum class Upgrade { accept, stall, redirect, status403, subprotocol, extension };

  struct Options {
    bool tls = false;
    bool tls12Only = false;
    std::string certFile, keyFile;  // for TLS
    Upgrade upgrade = Upgrade::accept;
    std::string redirectTo;  // for Upgrade::redirect
    std::size_t readLimit = 16 * 1024 * 1024;
  };

  FakeBroker(boost::asio::any_io_executor ex, Handler handler, Options opts);
  FakeBroker(boost::asio::any_io_executor ex, Handler handler);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::uint16_t port() const;
  // ws://127.0.0.1:port/agent (wss:// with TLS; host "localhost" when asked).
  std::string url(const std::string& host = "127.0.0.1") const;
  std::size_t connections() const;
  // Times at which connections arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A throw-away test CA and server certificates, made once per process with the openssl command.
struct TestCerts {
  std::string dir;
  std::string caFile;                       // trust this
  std::string certFile, keyFile;            // for localhost and 127.0.0.1
  std::string otherCertFile, otherKeyFile;  // for other.example only
};
const TestCerts& testCerts();

}  // namespace halvex::fakes
