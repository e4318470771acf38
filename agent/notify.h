#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// Readiness and session status for systemd's notify protocol (Type=notify). Every call does nothing
// unless NOTIFY_SOCKET is set, never logs and ignores a failed send: the service manager is an observer,
// the agent behaves the same with or without it.
namespace halvex::agent::notify {

// Start-up is done; the connection loop is about to run.
void Ready();
// The first stop signal arrived.
void Stopping();

// A session is connected; from now on its slot counts are the ones reported.
void Connected(const void* session, std::int64_t busy, std::int64_t capacity);
// A request of `session` took or gave back a slot. Sessions other than the connected one are ignored,
// so requests that finish after their session ended do not claim a connection.
void Slots(const void* session, std::int64_t busy, std::int64_t capacity);
// The loop waits `delay` before the next session because of `reason` (an error text from the peer or
// the network, so it is made safe for the protocol's one-assignment-per-line format).
void Reconnecting(std::chrono::nanoseconds delay, std::string_view reason);

// The STATUS= texts.
std::string ConnectedText(std::int64_t busy, std::int64_t capacity);
std::string ReconnectingText(std::chrono::nanoseconds delay, std::string_view reason);

}  // namespace halvex::agent::notify
