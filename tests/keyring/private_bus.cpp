/*
 * Runs a throwaway dbus-daemon and gnome-keyring-daemon inside a fresh temporary directory, so
 * tests get a session bus and keyring apart from the user's own. The PrivateBus constructor builds
 * the directory tree and bus config, then starts dbus-daemon and waits until it prints its
 * address. StartGnomeKeyring then launches the keyring on that bus, unlocked with a password fed
 * on its standard input, and polls until the login collection appears. BusProbe is a separate
 * sd-bus client that queries the secret service directly, so tests can inspect stored items
 * without the code under test. The destructor stops both daemons, checks their logs for secrets
 * and deletes the directory.
 */
#include "keyring/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/secrets.h"

namespace halvex::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// fork + execvp with a given environment. Only async-signal-safe calls between the two: everything is
// prepared before the fork. stdinData, when not null, is written to a pipe on the child's standard
// input, which is then closed. extraFd is dup'ed to fd 3 of the child.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string* stdinData, int logFd, int extraFd) {
  // Both pointer arrays are built before the fork and point into the caller's strings; the child's
  // copies stay valid up to execve.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int in[2] = {-1, -1};
  // O_CLOEXEC keeps the raw pipe ends from surviving exec; dup2 onto fd 0 makes a copy without
  // that flag, so only the child's standard input stays open.
  if (stdinData && ::pipe2(in, O_CLOEXEC) != 0) return -1;
  // Taken before the fork so the child can tell whether its parent has already gone.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Nothing outlives a test binary that dies without cleaning up.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come, so a changed
    // parent pid means exit at once.
    if (::getppid() != parent) ::_exit(127);
    ::setsid();
    // /dev/null stands in for standard input when there is no data, and for stdout and stderr when
    // logFd is negative.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(stdinData ? in[0] : null, 0);
    ::dup2(logFd >= 0 ? logFd : null, 1);
    ::dup2(logFd >= 0 ? logFd : null, 2);
    // Fd 3 is where startDaemon's --print-address=3 makes dbus-daemon write its address.
    if (extraFd >= 0) ::dup2(extraFd, 3);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // If the fork failed, nothing is written, but both pipe ends are still closed.
  if (stdinData) {
    ::close(in[0]);
    if (pid > 0) {
      const char* p = stdinData->data();
      std::size_t left = stdinData->size();
      while (left > 0) {
        const ssize_t n = ::write(in[1], p, left);
        // A failed or zero write drops the rest of the data; closing the write end then gives the
        // child end-of-file.
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    ::close(in[1]);
  }
  return pid;
}

// Only this fixed list of directories is searched, not PATH; an empty string means nothing
// executable was found.
std::string which(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin"}) {
    const std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// A missing or unreadable file yields an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// sd-bus returns negative errno values, so without a named D-Bus error the text comes from
// strerror(-r); for example r = -ENOENT gives "what: No such file or directory".
Error busError(std::string_view what, int r, const sd_bus_error* e) {
  std::string t(what);
  if (e && sd_bus_error_is_set(e)) return Error(t + ": " + e->name + ": " + (e->message ? e->message : ""));
  return Error(t + ": " + std::strerror(-r));
}

}  // namespace

PrivateBus::PrivateBus() {
  // mkdtemp replaces the XXXXXX suffix in place, which is why the buffer is written through
  // data().
  std::string tmpl = (fs::temp_directory_path() / "hx-bus-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    startError_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // The home and XDG directories become the keyring daemon's environment, so its files stay under
  // this directory.
  for (const char* sub : {"home", "home/.local/share", "home/.config", "home/.cache", "run"})
    fs::create_directories(dir_ + "/" + sub);
  // The socket directory is made owner-only (rwx for the owner, nothing for others).
  fs::permissions(dir_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
  // Same socket path as the listen element of the config written below.
  address_ = "unix:path=" + dir_ + "/run/bus";
  // A session bus with EXTERNAL authentication whose default policy allows sending to any
  // destination, eavesdropping and owning any name.
  std::ofstream(dir_ + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path="
      << dir_
      << "/run/bus</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  // The constructor does not fail loudly; callers read StartError to learn whether the bus came
  // up.
  if (auto st = startDaemon(); !st) startError_ = st.error().text;
}

PrivateBus::~PrivateBus() {
  // The keyring is stopped first, then the bus it is connected to.
  stop(keyring_);
  stop(daemon_);
  if (!dir_.empty()) {
    // The daemons saw every secret the tests stored; what they wrote must not show one.
    fakes::ExpectNoSecrets(slurp(dir_ + "/dbus.log"), "the dbus-daemon's output");
    fakes::ExpectNoSecrets(slurp(dir_ + "/keyring.log"), "the gnome-keyring-daemon's output");
    std::error_code ec;
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
}

// SIGTERM first, then up to 200 checks 10 ms apart (about 2 s) before SIGKILL and a blocking wait;
// pid becomes -1, so a second call does nothing.
void PrivateBus::stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

Status PrivateBus::startDaemon() {
  const std::string bin = which("dbus-daemon");
  if (bin.empty()) return Error("dbus-daemon is not installed (scripts/setup installs it)");
  ::unlink((dir_ + "/run/bus").c_str());
  int addr[2];
  if (::pipe2(addr, O_CLOEXEC) != 0) return Error("pipe failed");
  // Opened for appending so output from restarts accumulates; if open fails, spawn sends output to
  // /dev/null.
  const int log = ::open((dir_ + "/dbus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  daemon_ =
      spawn({bin, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile", "--print-address=3"},
            {"PATH=/usr/bin:/bin", "HOME=" + dir_ + "/home"}, nullptr, log, addr[1]);
  ::close(addr[1]);
  ::close(log);
  if (daemon_ < 0) {
    ::close(addr[0]);
    return Error("fork failed");
  }
  // The daemon prints its address once it listens.
  std::string printed;
  pollfd pfd{addr[0], POLLIN, 0};
  // Up to 20 s in 100 ms poll steps until a full line has arrived.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(addr[0], buf, sizeof buf);
    // End-of-file or a read error ends the wait early; the newline check below then reports
    // failure.
    if (n <= 0) break;
    printed.append(buf, static_cast<std::size_t>(n));
  }
  ::close(addr[0]);
  if (printed.find('\n') == std::string::npos)
    return Error("dbus-daemon did not start: " + slurp(dir_ + "/dbus.log"));
  return {};
}

// Only dbus-daemon is restarted; the keyring process is left as it is.
Status PrivateBus::RestartDaemon() {
  stop(daemon_);
  return startDaemon();
}

Status PrivateBus::StartGnomeKeyring(const std::string& password) {
  const std::string bin = which("gnome-keyring-daemon");
  if (bin.empty()) return Error("gnome-keyring-daemon is not installed (scripts/setup installs it)");
  const std::string home = dir_ + "/home";
  const int log = ::open((dir_ + "/keyring.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Every home and XDG path points into the temporary directory, and the bus address is the
  // private bus.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "HOME=" + home,
                                        "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                        "XDG_DATA_HOME=" + home + "/.local/share",
                                        "XDG_CONFIG_HOME=" + home + "/.config",
                                        "XDG_CACHE_HOME=" + home + "/.cache",
                                        "DBUS_SESSION_BUS_ADDRESS=" + address_,
                                        "LANG=C.UTF-8"};
  // The password goes to the daemon's standard input, which --unlock reads to unlock the login
  // keyring.
  keyring_ = spawn({bin, "--foreground", "--unlock", "--components=secrets"}, env, &password, log, -1);
  if (keyring_ < 0) {
    ::close(log);
    return Error("fork failed");
  }
  // Limits the fallback to a single retry with a copied binary.
  bool copied = false;
  BusProbe probe(address_);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Any exit before the login collection appears is a failure, except the first exit with status
    // 127.
    if (::waitpid(keyring_, &status, WNOHANG) == keyring_) {
      keyring_ = -1;
      // The package may give the binary cap_ipc_lock+ep; where the capability bounding set lacks it (some
      // containers) execve fails with EPERM. A copy carries no file capabilities and runs anywhere.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && !copied) {
        copied = true;
        const std::string copy = dir_ + "/gnome-keyring-daemon";
        std::error_code ec;
        fs::copy_file(bin, copy, fs::copy_options::overwrite_existing, ec);
        fs::permissions(copy, fs::perms::owner_all, fs::perm_options::replace, ec);
        keyring_ = spawn({copy, "--foreground", "--unlock", "--components=secrets"}, env, &password, log, -1);
        // The retry continues the same loop under the original 30 s deadline.
        if (keyring_ > 0) continue;
      }
      ::close(log);
      return Error("gnome-keyring-daemon exited: " + slurp(dir_ + "/keyring.log"));
    }
    // Ready only once the service name has an owner and its Collections property lists the login
    // collection.
    if (probe.NameHasOwner("org.freedesktop.secrets")) {
      auto cols = probe.Collections();
      if (cols) {
        for (const auto& c : *cols)
          if (c == "/org/freedesktop/secrets/collection/login") {
            ::close(log);
            return {};
          }
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ::close(log);
  return Error("gnome-keyring-daemon did not offer the login collection: " + slurp(dir_ + "/keyring.log"));
}

BusProbe::BusProbe(const std::string& address) {
  sd_bus* b = nullptr;
  int r = sd_bus_new(&b);
  if (r >= 0) r = sd_bus_set_address(b, address.c_str());
  // Makes sd-bus do the Hello handshake, so this connection can call methods on the bus.
  if (r >= 0) r = sd_bus_set_bus_client(b, 1);
  if (r >= 0) r = sd_bus_start(b);
  if (r < 0) {
    sd_bus_unref(b);
    return;
  }
  bus_ = b;
}

BusProbe::~BusProbe() {
  // Pending messages are flushed before the connection is closed.
  if (bus_) sd_bus_flush_close_unref(bus_);
}

bool BusProbe::NameHasOwner(const std::string& name) {
  if (!bus_) return false;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int has = 0;
  // Any call or read error counts as the name having no owner.
  int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &err, &reply, "s", name.c_str());
  if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return r >= 0 && has;
}

namespace {

// Reads one array of strings or object paths; each string and the array itself are freed after
// copying.
Result<std::vector<std::string>> readPaths(sd_bus_message* m) {
  char** list = nullptr;
  int r = sd_bus_message_read_strv(m, &list);
  if (r < 0) return busError("read", r, nullptr);
  std::vector<std::string> out;
  for (char** p = list; p && *p; ++p) {
    out.emplace_back(*p);
    free(*p);
  }
  free(list);
  return out;
}

}  // namespace

Result<std::vector<std::string>> BusProbe::Collections() {
  if (!bus_) return Error("no bus");
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_get_property(bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                              "org.freedesktop.Secret.Service", "Collections", &err, &reply, "ao");
  Result<std::vector<std::string>> out =
      r < 0 ? Result<std::vector<std::string>>(busError("Collections", r, &err)) : readPaths(reply);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return out;
}

Result<std::vector<std::string>> BusProbe::Search(
    const std::string& collection, const std::vector<std::pair<std::string, std::string>>& attrs) {
  if (!bus_) return Error("no bus");
  sd_bus_message *call = nullptr, *reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.secrets", collection.c_str(),
                                         "org.freedesktop.Secret.Collection", "SearchItems");
  // Attributes are packed as an a{ss} dictionary; each step runs only while the previous one
  // succeeded.
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{ss}");
  for (const auto& [k, v] : attrs)
    if (r >= 0) r = sd_bus_message_append(call, "{ss}", k.c_str(), v.c_str());
  if (r >= 0) r = sd_bus_message_close_container(call);
  // A timeout of 0 makes sd-bus use its default.
  if (r >= 0) r = sd_bus_call(bus_, call, 0, &err, &reply);
  Result<std::vector<std::string>> out =
      r < 0 ? Result<std::vector<std::string>>(busError("SearchItems", r, &err)) : readPaths(reply);
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> BusProbe::ItemAttributes(const std::string& item) {
  if (!bus_) return Error("no bus");
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_get_property(bus_, "org.freedesktop.secrets", item.c_str(), "org.freedesktop.Secret.Item",
                              "Attributes", &err, &reply, "a{ss}");
  std::vector<std::pair<std::string, std::string>> out;
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "{ss}");
  // sd_bus_message_read returns 0 at the end of the array, leaving r at 0 so no error is reported.
  while (r >= 0) {
    const char *k = nullptr, *v = nullptr;
    r = sd_bus_message_read(reply, "{ss}", &k, &v);
    if (r <= 0) break;
    out.emplace_back(k, v);
  }
  // Built whether or not the call failed, but returned only when r is negative.
  Error e = busError("Attributes", r, &err);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  if (r < 0) return e;
  return out;
}

Result<std::string> BusProbe::ItemLabel(const std::string& item) {
  if (!bus_) return Error("no bus");
  sd_bus_error err = SD_BUS_ERROR_NULL;
  char* label = nullptr;
  int r = sd_bus_get_property_string(bus_, "org.freedesktop.secrets", item.c_str(),
                                     "org.freedesktop.Secret.Item", "Label", &err, &label);
  Error e = busError("Label", r, &err);
  sd_bus_error_free(&err);
  if (r < 0) return e;
  std::string out(label);
  free(label);
  return out;
}

Result<std::pair<std::string, std::string>> BusProbe::ItemSecret(const std::string& item) {
  if (!bus_) return Error("no bus");
  sd_bus_message *reply = nullptr, *secret = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  const char* session = nullptr;
  // The "plain" algorithm with an empty string input opens a session whose secrets come back
  // unencrypted.
  int r = sd_bus_call_method(bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                             "org.freedesktop.Secret.Service", "OpenSession", &err, &reply, "sv", "plain",
                             "s", "");
  // The reply is (v, o): the algorithm output is skipped to reach the session path.
  if (r >= 0) r = sd_bus_message_skip(reply, "v");
  if (r >= 0) r = sd_bus_message_read(reply, "o", &session);
  std::pair<std::string, std::string> out;
  if (r >= 0)
    r = sd_bus_call_method(bus_, "org.freedesktop.secrets", item.c_str(), "org.freedesktop.Secret.Item",
                           "GetSecret", &err, &secret, "o", session);
  const void* params = nullptr;
  const void* value = nullptr;
  size_t np = 0, nv = 0;
  const char *sess = nullptr, *type = nullptr;
  // GetSecret returns a struct of session path, parameters, value bytes and content type.
  if (r >= 0) r = sd_bus_message_enter_container(secret, 'r', "oayays");
  if (r >= 0) r = sd_bus_message_read(secret, "o", &sess);
  if (r >= 0) r = sd_bus_message_read_array(secret, 'y', &params, &np);
  if (r >= 0) r = sd_bus_message_read_array(secret, 'y', &value, &nv);
  if (r >= 0) r = sd_bus_message_read(secret, "s", &type);
  // The value is copied with its byte length, so embedded zero bytes are kept; first holds the
  // content type.
  if (r >= 0) out = {type, std::string(static_cast<const char*>(value), nv)};
  Error e = busError("GetSecret", r, &err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(secret);
  sd_bus_error_free(&err);
  if (r < 0) return e;
  return out;
}

}  // namespace halvex::testing
