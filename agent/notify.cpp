#include "agent/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace halvex::agent::notify {
namespace {

// The session whose slots the status shows; null while not connected.
std::atomic<const void*> current{nullptr};
// Once stopping, the teardown of the last session is not a reconnect.
std::atomic<bool> stopping{false};

// A reason longer than this is cut: the status is a line in `systemctl status`, not a log.
constexpr std::size_t kMaxReason = 200;

bool enabled() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void send(const std::string& message) {
  // Best effort: a manager that cannot be reached changes nothing in what the agent does.
  (void)sd_notify(0, message.c_str());
}

// Each line of a notify message is one assignment, so a line feed in a peer's text could set READY,
// MAINPID or anything else; control characters become blanks.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxReason + 3));
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  if (out.size() > kMaxReason) {
    std::size_t cut = kMaxReason;
    // Back to the start of a UTF-8 sequence, so the text stays valid.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

// "8 s", "1.5 s", "0.25 s": milliseconds are as fine as a human reading the status needs.
std::string seconds(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string out = std::to_string(ms / 1000);
  if (auto frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + " s";
}

}  // namespace

std::string ConnectedText(std::int64_t busy, std::int64_t capacity) {
  return "connected, " + std::to_string(busy) + "/" + std::to_string(capacity) + " slots busy";
}

std::string ReconnectingText(std::chrono::nanoseconds delay, std::string_view reason) {
  return "reconnecting in " + seconds(delay) + ": " + oneLine(reason);
}

void Ready() {
  if (!enabled()) return;
  send("READY=1\nSTATUS=connecting to the broker");
}

void Stopping() {
  stopping = true;
  if (!enabled()) return;
  send("STOPPING=1\nSTATUS=stopping");
}

void Connected(const void* session, std::int64_t busy, std::int64_t capacity) {
  current = session;
  if (stopping || !enabled()) return;
  send("STATUS=" + ConnectedText(busy, capacity));
}

void Slots(const void* session, std::int64_t busy, std::int64_t capacity) {
  if (session == nullptr || current.load() != session || stopping || !enabled()) return;
  send("STATUS=" + ConnectedText(busy, capacity));
}

void Reconnecting(std::chrono::nanoseconds delay, std::string_view reason) {
  current = nullptr;
  if (stopping || !enabled()) return;
  send("STATUS=" + ReconnectingText(delay, reason));
}

}  // namespace halvex::agent::notify
