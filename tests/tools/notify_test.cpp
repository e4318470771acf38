#include "agent/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace halvex::agent::notify {
namespace {

using namespace std::chrono_literals;

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  NotifySocket() {
    char tmpl[] = "/tmp/halvex-notify-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  // Every datagram that has arrived; the calls send synchronously, so nothing is still on its way.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

using Messages = std::vector<std::string>;

TEST(NotifyText, StatusLines) {
  struct Case {
    std::chrono::nanoseconds delay;
    std::string reason, text;
  };
  const Case kCases[] = {
      {8s, "dial 127.0.0.1:1: connection refused",
       "reconnecting in 8 s: dial 127.0.0.1:1: connection refused"},
      {1500ms, "x", "reconnecting in 1.5 s: x"},
      {250ms, "x", "reconnecting in 0.25 s: x"},
      {30s, "", "reconnecting in 30 s: "},
      // A peer's close reason must not add assignments of its own.
      {1s, "read: reason \"a\nREADY=1\nMAINPID=1\"",
       "reconnecting in 1 s: read: reason \"a READY=1 MAINPID=1\""},
      {1s,
       std::string("tab\tdel\x7f"
                   "cr\r"),
       "reconnecting in 1 s: tab del cr "},
      {1s, std::string(300, 'e'), "reconnecting in 1 s: " + std::string(200, 'e') + "..."},
      // Cut before a character, not inside it: 199 bytes then a two-byte character.
      {1s, std::string(199, 'u') + "\xC3\xA9" + "tail",
       "reconnecting in 1 s: " + std::string(199, 'u') + "..."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReconnectingText(c.delay, c.reason), c.text);
  }
  EXPECT_EQ(ConnectedText(1, 4), "connected, 1/4 slots busy");
  EXPECT_EQ(ConnectedText(0, 1), "connected, 0/1 slots busy");
}

TEST(Notify, NothingIsSentWithoutTheSocketVariable) {
  NotifySocket sock;
  ::unsetenv("NOTIFY_SOCKET");
  int session = 0;
  Ready();
  Connected(&session, 0, 2);
  Slots(&session, 1, 2);
  Reconnecting(1s, "x");
  EXPECT_TRUE(sock.take().empty());
}

// One process-wide sequence: stopping is final, so this runs as one story.
TEST(Notify, AServiceLifeAsTheManagerSeesIt) {
  NotifySocket sock;
  int first = 0, second = 0;

  Ready();
  EXPECT_EQ(sock.take(), (Messages{"READY=1\nSTATUS=connecting to the broker"}));

  Connected(&first, 0, 4);
  Slots(&first, 1, 4);
  Slots(&first, 2, 4);
  Slots(&first, 1, 4);
  EXPECT_EQ(sock.take(), (Messages{"STATUS=connected, 0/4 slots busy", "STATUS=connected, 1/4 slots busy",
                                   "STATUS=connected, 2/4 slots busy", "STATUS=connected, 1/4 slots busy"}));

  // The session ends; its requests finishing during the wait do not claim a connection.
  Reconnecting(2s, "read: EOF");
  Slots(&first, 0, 4);
  Slots(nullptr, 0, 4);
  EXPECT_EQ(sock.take(), (Messages{"STATUS=reconnecting in 2 s: read: EOF"}));

  // Nor do they once the next session is up.
  Connected(&second, 0, 1);
  Slots(&first, 0, 4);
  Slots(&second, 1, 1);
  EXPECT_EQ(sock.take(), (Messages{"STATUS=connected, 0/1 slots busy", "STATUS=connected, 1/1 slots busy"}));

  // Stopping is the last word: the teardown that follows is not reported as a reconnect.
  Stopping();
  Slots(&second, 0, 1);
  Reconnecting(4s, "read: context canceled");
  Connected(&first, 0, 1);
  EXPECT_EQ(sock.take(), (Messages{"STOPPING=1\nSTATUS=stopping"}));
}

}  // namespace
}  // namespace halvex::agent::notify
