/*
 * Speaks the freedesktop Secret Service protocol over a locked Bus connection. Each public call
 * runs inside Bus::Run and builds an Exchange, which picks the collection, unlocks it and searches
 * by the username and service attributes. A session is opened only where a secret crosses the bus,
 * and it is closed afterwards whatever the middle steps returned. When a method returns a prompt
 * path other than "/", await subscribes to the prompt's Completed signal and to the service's
 * disappearance, calls Prompt, then pumps the connection until one of them fires or the deadline
 * passes.
 */
#include "dbus/secret_service.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbus/bus_error.h"

namespace halvex::dbus {
namespace {

constexpr const char* kDest = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kDefaultAlias = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kSessionIface = "org.freedesktop.Secret.Session";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kContentType = "text/plain; charset=utf8";
// The path the service returns in place of a prompt when none is needed.
constexpr std::string_view kNoObject = "/";

// Holders that release an sd-bus message, error or match slot when they leave scope, so every
// early return frees them. Copying is deleted so each is released exactly once.
struct MessageRef {
  sd_bus_message* m = nullptr;
  MessageRef() = default;
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
  ~MessageRef() { sd_bus_message_unref(m); }
};

struct ErrorRef {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ErrorRef() = default;
  ErrorRef(const ErrorRef&) = delete;
  ErrorRef& operator=(const ErrorRef&) = delete;
  ~ErrorRef() { sd_bus_error_free(&e); }
};

struct SlotRef {
  sd_bus_slot* s = nullptr;
  SlotRef() = default;
  SlotRef(const SlotRef&) = delete;
  SlotRef& operator=(const SlotRef&) = delete;
  ~SlotRef() { sd_bus_slot_unref(s); }
};

// sd-bus takes UINT64_MAX as no timeout, which matches the options' rule that zero or less means
// no limit. For example, 25 seconds becomes 25000000.
std::uint64_t usec(std::chrono::microseconds d) {
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : UINT64_MAX;
}

std::string str(std::string_view s) {
  return std::string(s);
}

// What a prompt reported through Completed.
struct PromptOutcome {
  // done is set as soon as Completed arrives, even when its body cannot be read. readError then
  // holds the negative sd-bus result.
  bool done = false;
  bool dismissed = false;
  bool vanished = false;
  std::vector<std::string> paths;  // the result when it holds one object path or an array of them
  int readError = 0;
};

// Completed carries (b dismissed, v result). Only a result of type "o" or "ao" is kept; any other
// type leaves paths empty. Returning 0 lets sd-bus keep dispatching.
int onCompleted(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* out = static_cast<PromptOutcome*>(userdata);
  out->done = true;
  int dismissed = 0;
  int r = sd_bus_message_read(m, "b", &dismissed);
  if (r < 0) {
    out->readError = r;
    return 0;
  }
  out->dismissed = dismissed != 0;
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT || !contents)
    return 0;
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents) < 0) return 0;
  const std::string_view sig(contents);
  if (sig == "o") {
    const char* p = nullptr;
    if (sd_bus_message_read(m, "o", &p) >= 0 && p) out->paths.emplace_back(p);
  } else if (sig == "ao") {
    char** list = nullptr;
    if (sd_bus_message_read_strv(m, &list) >= 0 && list) {
      for (char** p = list; *p; ++p) {
        out->paths.emplace_back(*p);
        // sd_bus_message_read_strv hands over malloc'd strings and a malloc'd array, so both are
        // freed here.
        free(*p);
      }
      free(list);
    }
  }
  return 0;
}

int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* out = static_cast<PromptOutcome*>(userdata);
  const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 && newOwner && !*newOwner)
    out->vanished = true;
  return 0;
}

// One exchange with the service over a connection that the caller holds exclusively.
class Exchange {
 public:
  // Both members are borrowed: the connection from the Run callback and the options from the
  // SecretService. An Exchange must not outlive that callback.
  Exchange(sd_bus* bus, const SecretService::Options& opts) : bus_(bus), opts_(opts) {}

  Result<std::string> openSession() {
    MessageRef call, reply;
    if (int r = newCall(call, kServicePath, kServiceIface, "OpenSession"); r < 0)
      return BusError("OpenSession", r);
    // The "plain" algorithm takes an empty string as its input, and the secrets then travel
    // unencrypted inside the messages.
    int r = sd_bus_message_append(call.m, "sv", "plain", "s", "");
    if (r < 0) return BusError("OpenSession", r);
    if (auto st = invoke("OpenSession", call, reply); !st) return st.error();
    // The reply is (v output, o session). The output means nothing for "plain", so it is skipped.
    r = sd_bus_message_skip(reply.m, "v");
    const char* session = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply.m, "o", &session);
    // A successful read that yields no path is reported as -EBADMSG.
    if (r < 0 || !session) return BusError("OpenSession reply", r < 0 ? r : -EBADMSG);
    return std::string(session);
  }

  // Best effort: the session only guards a transfer that has already happened.
  void closeSession(const std::string& session) {
    MessageRef call, reply;
    // Failures are ignored because the secret has already been sent or received.
    if (newCall(call, session.c_str(), kSessionIface, "Close") < 0) return;
    (void)invoke("Close", call, reply);
  }

  // The login collection when the service lists it, else the default alias.
  std::string chooseCollection() {
    MessageRef call, reply;
    // Every failure from here on falls back to the default alias instead of failing the caller's
    // operation.
    if (newCall(call, kServicePath, "org.freedesktop.DBus.Properties", "Get") < 0) return kDefaultAlias;
    if (sd_bus_message_append(call.m, "ss", kServiceIface, "Collections") < 0) return kDefaultAlias;
    if (!invoke("Get Collections", call, reply)) return kDefaultAlias;
    char** list = nullptr;
    bool login = false;
    // Properties.Get wraps the value in a variant, so the variant is entered before the path array
    // is read.
    if (sd_bus_message_enter_container(reply.m, SD_BUS_TYPE_VARIANT, "ao") >= 0 &&
        sd_bus_message_read_strv(reply.m, &list) >= 0 && list) {
      for (char** p = list; *p; ++p) {
        // For example, a list of ".../collection/session" and kLoginCollection selects
        // kLoginCollection, and a list without it selects the alias.
        login = login || std::string_view(*p) == kLoginCollection;
        free(*p);
      }
      free(list);
    }
    return login ? kLoginCollection : kDefaultAlias;
  }

  // Unlocks one object; the outcome must be that object (any single one for the alias, which the
  // service may report under the collection's own path).
  Status unlock(const std::string& object) {
    MessageRef call, reply;
    if (int r = newCall(call, kServicePath, kServiceIface, "Unlock"); r < 0) return BusError("Unlock", r);
    if (int r = sd_bus_message_append(call.m, "ao", 1, object.c_str()); r < 0) return BusError("Unlock", r);
    if (auto st = invoke("Unlock", call, reply); !st) return st;
    std::vector<std::string> unlocked;
    char** list = nullptr;
    // The reply is (ao unlocked, o prompt): the objects unlocked at once, then a prompt for the
    // rest or "/".
    int r = sd_bus_message_read_strv(reply.m, &list);
    if (r >= 0 && list) {
      for (char** p = list; *p; ++p) {
        unlocked.emplace_back(*p);
        free(*p);
      }
      free(list);
    }
    const char* prompt = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply.m, "o", &prompt);
    if (r < 0 || !prompt) return BusError("Unlock reply", r < 0 ? r : -EBADMSG);
    // prompt is compared through the string_view, so the contents are compared, not the pointers.
    if (prompt != kNoObject) {
      auto outcome = await(prompt, "unlock");
      if (!outcome) return outcome.error();
      unlocked.insert(unlocked.end(), outcome->paths.begin(), outcome->paths.end());
    }
    // Exactly one path must result. For the alias any path passes, such as ".../collection/login".
    // An item must come back under its own path, and an empty or two-entry result fails.
    if (unlocked.size() != 1 || (object != kDefaultAlias && unlocked[0] != object))
      return Error("secret service: failed to unlock " + object);
    return {};
  }

  Result<std::vector<std::string>> search(const std::string& collection, std::string_view service,
                                          std::string_view user) {
    MessageRef call, reply;
    int r = newCall(call, collection.c_str(), kCollectionIface, "SearchItems");
    if (r >= 0) r = appendAttributes(call.m, service, user);
    if (r < 0) return BusError("SearchItems", r);
    if (auto st = invoke("SearchItems", call, reply); !st) return st.error();
    char** list = nullptr;
    r = sd_bus_message_read_strv(reply.m, &list);
    if (r < 0) return BusError("SearchItems reply", r);
    std::vector<std::string> items;
    // A null list is treated as no matches.
    for (char** p = list; p && *p; ++p) {
      items.emplace_back(*p);
      free(*p);
    }
    free(list);
    return items;
  }

  Status createItem(const std::string& collection, const std::string& session, std::string_view service,
                    std::string_view user, std::string_view secret) {
    const std::string label = "Password for '" + str(user) + "' on '" + str(service) + "'";
    MessageRef call, reply;
    int r = newCall(call, collection.c_str(), kCollectionIface, "CreateItem");
    // CreateItem takes (a{sv} properties, (oayays) secret, b replace). The Attributes entry nests
    // a dict entry, a variant and the a{ss} map, and the three closes below end them in reverse
    // order: variant, dict entry, array.
    if (r >= 0) r = sd_bus_message_open_container(call.m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r >= 0)
      r = sd_bus_message_append(call.m, "{sv}", "org.freedesktop.Secret.Item.Label", "s", label.c_str());
    if (r >= 0) r = sd_bus_message_open_container(call.m, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r >= 0) r = sd_bus_message_append(call.m, "s", "org.freedesktop.Secret.Item.Attributes");
    if (r >= 0) r = sd_bus_message_open_container(call.m, SD_BUS_TYPE_VARIANT, "a{ss}");
    if (r >= 0) r = appendAttributes(call.m, service, user);
    if (r >= 0) r = sd_bus_message_close_container(call.m);
    if (r >= 0) r = sd_bus_message_close_container(call.m);
    if (r >= 0) r = sd_bus_message_close_container(call.m);
    // The secret struct holds the session path, empty parameters (none for a plain session), the
    // secret bytes and their content type.
    if (r >= 0) r = sd_bus_message_open_container(call.m, SD_BUS_TYPE_STRUCT, "oayays");
    if (r >= 0) r = sd_bus_message_append(call.m, "o", session.c_str());
    if (r >= 0) r = sd_bus_message_append_array(call.m, 'y', "", 0);
    if (r >= 0) r = sd_bus_message_append_array(call.m, 'y', secret.data(), secret.size());
    if (r >= 0) r = sd_bus_message_append(call.m, "s", kContentType);
    if (r >= 0) r = sd_bus_message_close_container(call.m);
    // replace = true makes the service overwrite an item with the same attributes, which gives Set
    // its create-or-replace behaviour.
    if (r >= 0) r = sd_bus_message_append(call.m, "b", 1);
    if (r < 0) return BusError("CreateItem", r);
    if (auto st = invoke("CreateItem", call, reply); !st) return st;
    const char *item = nullptr, *prompt = nullptr;
    // The reply is (o item, o prompt). The prompt's outcome matters only for failure or dismissal.
    r = sd_bus_message_read(reply.m, "oo", &item, &prompt);
    if (r < 0 || !item || !prompt) return BusError("CreateItem reply", r < 0 ? r : -EBADMSG);
    if (prompt != kNoObject) {
      auto outcome = await(prompt, "create item");
      if (!outcome) return outcome.error();
    }
    return {};
  }

  Result<std::string> getSecret(const std::string& item, const std::string& session) {
    MessageRef call, reply;
    int r = newCall(call, item.c_str(), kItemIface, "GetSecret");
    if (r >= 0) r = sd_bus_message_append(call.m, "o", session.c_str());
    if (r < 0) return BusError("GetSecret", r);
    if (auto st = invoke("GetSecret", call, reply); !st) return st.error();
    const void* params = nullptr;
    const void* value = nullptr;
    size_t paramsLen = 0, valueLen = 0;
    const char* sessionPath = nullptr;
    // The reply is the same (oayays) struct. The session and parameters are read only to reach the
    // value, and the content type is left unread.
    r = sd_bus_message_enter_container(reply.m, SD_BUS_TYPE_STRUCT, "oayays");
    if (r >= 0) r = sd_bus_message_read(reply.m, "o", &sessionPath);
    if (r >= 0) r = sd_bus_message_read_array(reply.m, 'y', &params, &paramsLen);
    if (r >= 0) r = sd_bus_message_read_array(reply.m, 'y', &value, &valueLen);
    if (r < 0) return BusError("GetSecret reply", r);
    // An empty array may come back with a null pointer, so the zero length is handled before
    // building the string.
    return valueLen ? std::string(static_cast<const char*>(value), valueLen) : std::string();
  }

  Status deleteItem(const std::string& item) {
    MessageRef call, reply;
    if (int r = newCall(call, item.c_str(), kItemIface, "Delete"); r < 0) return BusError("Delete", r);
    if (auto st = invoke("Delete", call, reply); !st) return st;
    const char* prompt = nullptr;
    // Delete replies with a prompt path only.
    int r = sd_bus_message_read(reply.m, "o", &prompt);
    if (r < 0 || !prompt) return BusError("Delete reply", r < 0 ? r : -EBADMSG);
    if (prompt != kNoObject) {
      auto outcome = await(prompt, "delete");
      if (!outcome) return outcome.error();
    }
    return {};
  }

 private:
  int newCall(MessageRef& call, const char* path, const char* iface, const char* member) {
    // Every call goes to the well-known name kDest.
    return sd_bus_message_new_method_call(bus_, &call.m, kDest, path, iface, member);
  }

  Status invoke(std::string_view what, MessageRef& call, MessageRef& reply) {
    ErrorRef err;
    // The sd_bus_error receives any D-Bus error the peer returned, so BusError can name it.
    int r = sd_bus_call(bus_, call.m, usec(opts_.callTimeout), &err.e, &reply.m);
    if (r < 0) return BusError("secret service " + str(what), r, &err.e);
    return {};
  }

  static int appendAttributes(sd_bus_message* m, std::string_view service, std::string_view user) {
    // The views are copied so that sd-bus receives NUL-terminated strings. The map always holds
    // the two entries in this order.
    const std::string u(user), s(service);
    return sd_bus_message_append(m, "a{ss}", 2, "username", u.c_str(), "service", s.c_str());
  }

  // Calls Prompt and waits for its Completed signal. A dismissed prompt is a failure.
  Result<PromptOutcome> await(const std::string& prompt, std::string_view what) {
    // Both matches are installed before Prompt is called, so a Completed signal sent right after
    // the call cannot be missed.
    const std::string ctx = "secret service " + str(what) + " prompt";
    // Matches name the service's unique name: signals carry it, and nobody else may speak for it.
    std::string owner;
    {
      MessageRef call, reply;
      ErrorRef err;
      int r = sd_bus_message_new_method_call(bus_, &call.m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetNameOwner");
      if (r >= 0) r = sd_bus_message_append(call.m, "s", kDest);
      if (r >= 0) r = sd_bus_call(bus_, call.m, usec(opts_.callTimeout), &err.e, &reply.m);
      const char* name = nullptr;
      if (r >= 0) r = sd_bus_message_read(reply.m, "s", &name);
      if (r < 0 || !name) return BusError(ctx, r < 0 ? r : -EBADMSG, &err.e);
      // The unique name is used as the sender in the signal match and the destination of Prompt.
      // Signals carry it, and no other client can own it.
      owner = name;
    }
    PromptOutcome out;
    SlotRef completed, gone;
    int r = sd_bus_match_signal(bus_, &completed.s, owner.c_str(), prompt.c_str(), kPromptIface, "Completed",
                                onCompleted, &out);
    if (r < 0) return BusError(ctx, r);
    // arg0 is the unique name, which changes owner only when that connection leaves the bus. That
    // is when onOwnerChanged sets vanished.
    const std::string goneRule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        owner + "'";
    r = sd_bus_add_match(bus_, &gone.s, goneRule.c_str(), onOwnerChanged, &out);
    if (r < 0) return BusError(ctx, r);

    MessageRef call, reply;
    r = sd_bus_message_new_method_call(bus_, &call.m, owner.c_str(), prompt.c_str(), kPromptIface, "Prompt");
    // The empty string is the window id that Prompt takes.
    if (r >= 0) r = sd_bus_message_append(call.m, "s", "");
    if (r < 0) return BusError(ctx, r);
    if (auto st = invoke(str(what) + " Prompt", call, reply); !st) return st.error();

    using Clock = std::chrono::steady_clock;
    const bool limited = opts_.promptTimeout.count() > 0;
    const Clock::time_point deadline =
        limited ? Clock::now() + opts_.promptTimeout : Clock::time_point::max();
    while (!out.done) {
      r = sd_bus_process(bus_, nullptr);
      if (r < 0) return BusError(ctx, r);
      // out.done is checked before vanished, so a Completed delivered just before the service left
      // still counts.
      if (out.done) break;
      if (out.vanished) return Error(ctx + ": the service left the bus");
      // A positive r means a message was handled. More may be queued, so the loop processes again
      // before it waits.
      if (r > 0) continue;
      std::uint64_t wait = UINT64_MAX;
      if (limited) {
        const auto now = Clock::now();
        if (now >= deadline) return Error(ctx + ": timed out");
        // Rounding up keeps the wait from ending just short of the deadline; 1.5 microseconds left
        // waits 2. A full 2 seconds left waits 2000000.
        wait =
            static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::microseconds>(deadline - now).count());
      }
      // Blocks until the connection has input or the wait ends. The loop then processes and checks
      // the deadline again.
      r = sd_bus_wait(bus_, wait);
      if (r < 0) return BusError(ctx, r);
    }
    // A Completed whose dismissed flag could not be read is reported as a failure rather than as a
    // result.
    if (out.readError < 0) return BusError(ctx + " result", out.readError);
    if (out.dismissed) return Error(ctx + ": dismissed");
    return out;
  }

  sd_bus* bus_;
  const SecretService::Options& opts_;
};

}  // namespace

// Function-local static over the shared session Bus, created on first use.
SecretService& SecretService::Session() {
  static SecretService client(Bus::Session());
  return client;
}

Status SecretService::Set(std::string_view service, std::string_view user, std::string_view secret) {
  // The session is opened first. The inner lambda lets closeSession run after any outcome of
  // choosing, unlocking and creating.
  return bus_.Run([&](sd_bus* bus) -> Status {
    Exchange ex(bus, opts_);
    auto session = ex.openSession();
    if (!session) return session.error();
    Status st = [&]() -> Status {
      const std::string collection = ex.chooseCollection();
      if (auto u = ex.unlock(collection); !u) return u;
      return ex.createItem(collection, *session, service, user, secret);
    }();
    ex.closeSession(*session);
    return st;
  });
}

// A search that finds nothing returns success with secret still nullopt. The session is opened
// only once a match exists.
Result<std::optional<std::string>> SecretService::Get(std::string_view service, std::string_view user) {
  std::optional<std::string> secret;
  Status st = bus_.Run([&](sd_bus* bus) -> Status {
    Exchange ex(bus, opts_);
    const std::string collection = ex.chooseCollection();
    if (auto u = ex.unlock(collection); !u) return u;
    auto items = ex.search(collection, service, user);
    if (!items) return items.error();
    if (items->empty()) return {};
    // When several items match, only the first is read.
    const std::string item = items->front();
    auto session = ex.openSession();
    if (!session) return session.error();
    Status got = [&]() -> Status {
      // The item is unlocked on its own because unlocking the collection does not show that the
      // item itself is unlocked.
      if (auto u = ex.unlock(item); !u) return u;
      auto value = ex.getSecret(item, *session);
      if (!value) return value.error();
      secret = std::move(*value);
      return {};
    }();
    ex.closeSession(*session);
    return got;
  });
  if (!st) return st.error();
  return secret;
}

// No session is opened because no secret crosses the bus; only the first match is deleted.
Result<bool> SecretService::Delete(std::string_view service, std::string_view user) {
  bool deleted = false;
  Status st = bus_.Run([&](sd_bus* bus) -> Status {
    Exchange ex(bus, opts_);
    const std::string collection = ex.chooseCollection();
    if (auto u = ex.unlock(collection); !u) return u;
    auto items = ex.search(collection, service, user);
    if (!items) return items.error();
    if (items->empty()) return {};
    if (auto d = ex.deleteItem(items->front()); !d) return d;
    deleted = true;
    return {};
  });
  if (!st) return st.error();
  return deleted;
}

}  // namespace halvex::dbus
