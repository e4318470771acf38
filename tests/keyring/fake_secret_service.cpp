/*
 * Serves a scripted Secret Service over sd-bus for tests. The constructor connects to the given
 * address, routes every object path to Dispatch through a fallback handler, takes the name
 * org.freedesktop.secrets, and starts a thread that runs the bus loop until Stop. Dispatch writes
 * a text line for each call under mu_, applies the signature check, the scripted hangs and the
 * scripted failures, and then answers from the in-memory items_ and prompts_. Test threads read
 * calls_, senders_ and items_ through locked accessors while the loop thread writes them. One
 * counter, next_, numbers item, session and prompt paths.
 */
#include "keyring/fake_secret_service.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "fakes/secrets.h"

namespace halvex::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
constexpr const char* kOther = "/org/freedesktop/secrets/collection/other";

// Copies an array of strings out of the message and frees each string and the list itself. A read
// error gives an empty vector.
std::vector<std::string> readStrv(sd_bus_message* m) {
  std::vector<std::string> out;
  char** list = nullptr;
  if (sd_bus_message_read_strv(m, &list) < 0) return out;
  for (char** p = list; p && *p; ++p) {
    out.emplace_back(*p);
    free(*p);
  }
  free(list);
  return out;
}

// Reads an a{ss} dictionary into pairs, keeping the order they were sent in, and returns empty if
// the container can't be entered. k and v point into the message, so they are copied at once.
std::vector<std::pair<std::string, std::string>> readAttrs(sd_bus_message* m) {
  std::vector<std::pair<std::string, std::string>> out;
  if (sd_bus_message_enter_container(m, 'a', "{ss}") < 0) return out;
  const char *k = nullptr, *v = nullptr;
  while (sd_bus_message_read(m, "{ss}", &k, &v) > 0) out.emplace_back(k, v);
  sd_bus_message_exit_container(m);
  return out;
}

// Joins pairs as k=v separated by commas, e.g. {username,agent-1},{service,Halvex} gives
// "username=agent-1,service=Halvex", the form the tests compare against.
std::string join(const std::vector<std::pair<std::string, std::string>>& attrs) {
  std::string s;
  for (const auto& [k, v] : attrs) s += (s.empty() ? "" : ",") + k + "=" + v;
  return s;
}

// Replies with an array of object paths and, when then is non-null, one more object path such as a
// prompt path or "/". Each step runs only if the previous one succeeded. The result is the
// negative sd-bus error, or 1 to mark the message handled.
int replyPaths(sd_bus_message* call, const std::vector<std::string>& paths, const char* then) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  std::vector<char*> list;
  for (const auto& p : paths) list.push_back(const_cast<char*>(p.c_str()));
  list.push_back(nullptr);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "o");
  for (const auto& p : paths)
    if (r >= 0) r = sd_bus_message_append(reply, "o", p.c_str());
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0 && then) r = sd_bus_message_append(reply, "o", then);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

// Trampoline for sd-bus: self is the FakeSecretService passed to sd_bus_add_fallback.
int handler(sd_bus_message* m, void* self, sd_bus_error*) {
  return static_cast<FakeSecretService*>(self)->Dispatch(m);
}

}  // namespace

// Each setup step runs only if the previous one succeeded. On failure, startError_ gets the
// strerror text of the negated code, the bus is released and no thread starts, so bus_ stays null.
FakeSecretService::FakeSecretService(const std::string& address, Script script) : script_(std::move(script)) {
  sd_bus* b = nullptr;
  int r = sd_bus_new(&b);
  if (r >= 0) r = sd_bus_set_address(b, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(b, 1);
  if (r >= 0) r = sd_bus_start(b);
  // A fallback on "/" catches every object path below it, so service, collection, item, session
  // and prompt paths all reach Dispatch.
  if (r >= 0) r = sd_bus_add_fallback(b, nullptr, "/", handler, this);
  if (r >= 0) r = sd_bus_request_name(b, "org.freedesktop.secrets", 0);
  if (r < 0) {
    startError_ = std::string("fake secret service: ") + std::strerror(-r);
    sd_bus_unref(b);
    return;
  }
  bus_ = b;
  // The thread starts last, once bus_ is set, because run reads bus_.
  thread_ = std::thread([this] { run(); });
}

FakeSecretService::~FakeSecretService() {
  Stop();
}

// The loop checks stop_ at least every 20 ms, so the join returns soon after. Closing the
// connection afterwards releases the name. The destructor calls this again after an explicit Stop;
// it then finds no thread to join and a null bus_.
void FakeSecretService::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (bus_) {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
}

// sd_bus_process handles one message at a time. A positive result means more may be pending, so it
// loops without waiting. Zero waits up to 20000 µs. A negative result, such as a lost connection,
// ends the loop.
void FakeSecretService::run() {
  while (!stop_) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return;
    if (r > 0) continue;
    sd_bus_wait(bus_, 20000);
  }
}

// Stores the item under mu_ at collection + "/i" + the next number, and registers its secret the
// same way CreateItem does.
void FakeSecretService::Seed(const std::string& collection,
                             std::vector<std::pair<std::string, std::string>> attributes,
                             std::string secret) {
  std::lock_guard lock(mu_);
  Item item;
  item.collection = collection;
  item.path = collection + "/i" + std::to_string(++next_);
  item.attributes = std::move(attributes);
  item.secret = std::move(secret);
  fakes::RememberSecret(item.secret);
  items_.push_back(std::move(item));
}

// Each accessor returns a copy taken under mu_, which gives a snapshot while the loop thread keeps
// writing.
std::vector<std::string> FakeSecretService::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeSecretService::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::set<std::string> FakeSecretService::Senders() {
  std::lock_guard lock(mu_);
  return senders_;
}

std::vector<FakeSecretService::Item> FakeSecretService::Items() {
  std::lock_guard lock(mu_);
  return items_;
}

bool FakeSecretService::WaitForCall(const std::string& prefix) {
  // Polls up to 1000 times, 10 ms apart (about 10 s), and releases the lock between polls so
  // Dispatch can record calls.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mu_);
      for (const auto& c : calls_)
        if (c.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Called from Dispatch with mu_ held. result is what the later Prompt call reports. isArray picks
// whether Completed carries an array of paths or a single path or empty string.
std::string FakeSecretService::newPrompt(std::vector<std::string> result, bool isArray) {
  const std::string path = "/org/freedesktop/secrets/prompt/p" + std::to_string(++next_);
  prompts_[path] = {std::move(result), isArray};
  return path;
}

int FakeSecretService::Dispatch(sd_bus_message* m) {
  uint8_t type = 0;
  // Anything that isn't a method call returns 0, which leaves it unhandled.
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
  const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
  const std::string iface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";

  // The lock is held for the whole handling, except in the Prompt branch, which releases it before
  // replying.
  std::unique_lock lock(mu_);
  if (const char* s = sd_bus_message_get_sender(m)) senders_.insert(s);
  const Script sc = script_;
  // Branches append their arguments to line before record(), so the recorded text includes them.
  std::string line = member + " " + path;

  auto record = [&] { calls_.push_back(line); };
  // Arguments of the wrong D-Bus type are refused, as the real service does.
  static const std::map<std::string, std::string> kSignatures = {
      {"Get", "ss"},      {"OpenSession", "sv"},    {"Close", ""},
      {"Unlock", "ao"},   {"SearchItems", "a{ss}"}, {"CreateItem", "a{sv}(oayays)b"},
      {"GetSecret", "o"}, {"Delete", ""},           {"Prompt", "s"},
  };
  // Members missing from kSignatures skip this check. On a mismatch the line ends with the actual
  // signature, e.g. "Unlock /path <bad signature s>", and the reply is InvalidArgs.
  if (auto sig = kSignatures.find(member);
      sig != kSignatures.end() && sd_bus_message_has_signature(m, sig->second.c_str()) <= 0) {
    line += " <bad signature " + std::string(sd_bus_message_get_signature(m, 1)) + ">";
    record();
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs", "wrong signature");
  }
  // The call is recorded but gets no reply. Returning 1 marks it handled, so the caller waits
  // until its own timeout.
  if (sc.hang.count(member)) {
    record();
    return 1;
  }
  if (auto f = sc.fail.find(member); f != sc.fail.end()) {
    record();
    return sd_bus_reply_method_errorf(m, f->second.first.c_str(), "%s", f->second.second.c_str());
  }

  // Whatever property is asked for, the reply is a variant holding an ao list: the session and
  // other collections, plus login when listLogin is set. The line is rewritten as "Get
  // interface.property".
  if (iface == "org.freedesktop.DBus.Properties" && member == "Get") {
    const char *i = nullptr, *p = nullptr;
    sd_bus_message_read(m, "ss", &i, &p);
    line = std::string("Get ") + i + "." + p;
    record();
    std::vector<std::string> cols = {"/org/freedesktop/secrets/collection/session", kOther};
    if (sc.listLogin) cols.push_back(kLogin);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "ao");
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "o");
    for (const auto& c : cols)
      if (r >= 0) r = sd_bus_message_append(reply, "o", c.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return 1;
  }
  // The input is recorded as quoted text when it is a string variant, and otherwise as its type in
  // angle brackets. The reply is an empty-string variant and a new session path.
  if (member == "OpenSession") {
    const char* alg = nullptr;
    const char* input = nullptr;
    sd_bus_message_read(m, "s", &alg);
    char t = 0;
    const char* contents = nullptr;
    sd_bus_message_peek_type(m, &t, &contents);
    std::string in = std::string("<") + (contents ? contents : "?") + ">";
    if (contents && std::string_view(contents) == "s" && sd_bus_message_read(m, "v", "s", &input) >= 0)
      in = std::string("\"") + input + "\"";
    line += std::string(" ") + alg + " " + in;
    record();
    const std::string session = "/org/freedesktop/secrets/session/s" + std::to_string(++next_);
    return sd_bus_reply_method_return(m, "vo", "s", "", session.c_str());
  }
  if (member == "Close") {
    record();
    return sd_bus_reply_method_return(m, "");
  }
  // The result is the requested objects unless unlockResult overrides them. With unlockPrompt the
  // reply has an empty array and a prompt path that reports the result later. Otherwise it has the
  // result and "/".
  if (member == "Unlock") {
    auto objects = readStrv(m);
    for (const auto& o : objects) line += " " + o;
    record();
    std::vector<std::string> result = objects;
    if (sc.unlockResult) result = {*sc.unlockResult};
    if (sc.unlockPrompt) return replyPaths(m, {}, newPrompt(result, true).c_str());
    return replyPaths(m, result, "/");
  }
  // An item matches when its collection is the called object path and each requested pair is
  // present with an equal value. Extra attributes on the item don't matter.
  if (member == "SearchItems") {
    const auto attrs = readAttrs(m);
    line += " " + join(attrs);
    record();
    std::vector<std::string> found;
    for (const auto& it : items_) {
      std::map<std::string, std::string> have(it.attributes.begin(), it.attributes.end());
      bool match = it.collection == path;
      // have[k] is reached only after count(k) succeeds, so operator[] never inserts.
      for (const auto& [k, v] : attrs) match = match && have.count(k) && have[k] == v;
      if (match) found.push_back(it.path);
    }
    return replyPaths(m, found, nullptr);
  }
  // Reads the property dictionary, keeping the label and attributes and skipping any other key.
  // Then it reads the secret struct (session, parameters, value, content type) and the replace
  // flag.
  if (member == "CreateItem") {
    Item item;
    item.collection = path;
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0) {
      r = sd_bus_message_enter_container(m, 'e', "sv");
      if (r <= 0) break;
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      if (std::string_view(key) == "org.freedesktop.Secret.Item.Label") {
        const char* label = nullptr;
        sd_bus_message_read(m, "v", "s", &label);
        item.label = label;
      } else if (std::string_view(key) == "org.freedesktop.Secret.Item.Attributes") {
        sd_bus_message_enter_container(m, 'v', "a{ss}");
        item.attributes = readAttrs(m);
        sd_bus_message_exit_container(m);
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    const char *session = nullptr, *ctype = nullptr;
    const void *params = nullptr, *value = nullptr;
    size_t np = 0, nv = 0;
    int replace = 0;
    sd_bus_message_enter_container(m, 'r', "oayays");
    sd_bus_message_read(m, "o", &session);
    sd_bus_message_read_array(m, 'y', &params, &np);
    sd_bus_message_read_array(m, 'y', &value, &nv);
    sd_bus_message_read(m, "s", &ctype);
    sd_bus_message_exit_container(m);
    sd_bus_message_read(m, "b", &replace);
    item.paramsSize = np;
    // Copying with the explicit length nv keeps embedded NUL and non-UTF-8 bytes, e.g. the 6-byte
    // "rt_b\0\xff".
    item.secret = nv ? std::string(static_cast<const char*>(value), nv) : std::string();
    // Every stored secret must stay out of what the tests capture.
    fakes::RememberSecret(item.secret);
    item.contentType = ctype ? ctype : "";
    line += " label=" + item.label + " attrs=" + join(item.attributes) +
            " session=" + (session ? session : "") + " params=" + std::to_string(np) +
            " type=" + item.contentType + " replace=" + (replace ? "true" : "false");
    record();
    // With replace set, the last item in the same collection whose attribute vector is equal (same
    // pairs in the same order) is overwritten and keeps its path. Otherwise a new path is made.
    Item* slot = nullptr;
    if (replace) {
      for (auto& it : items_)
        if (it.collection == item.collection && it.attributes == item.attributes) slot = &it;
    }
    if (slot) {
      item.path = slot->path;
      *slot = item;
    } else {
      item.path = path + "/i" + std::to_string(++next_);
      items_.push_back(item);
    }
    // The item is already stored when the prompt is handed out; the prompt's result is the item
    // path.
    if (sc.createPrompt)
      return sd_bus_reply_method_return(m, "oo", "/", newPrompt({item.path}, false).c_str());
    return sd_bus_reply_method_return(m, "oo", item.path.c_str(), "/");
  }
  // The last item at the called path supplies the secret. readValue overrides it only when such an
  // item exists. The reply struct holds the session or "/", empty parameters, the value bytes and
  // "text/plain".
  if (member == "GetSecret") {
    const char* session = nullptr;
    sd_bus_message_read(m, "o", &session);
    line += std::string(" ") + (session ? session : "");
    record();
    std::string value;
    bool found = false;
    for (const auto& it : items_)
      if (it.path == path) value = it.secret, found = true;
    if (!found)
      return sd_bus_reply_method_errorf(m, "org.freedesktop.Secret.Error.NoSuchObject", "no such item");
    if (sc.readValue) value = *sc.readValue;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "oayays");
    if (r >= 0) r = sd_bus_message_append(reply, "o", session ? session : "/");
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', "", 0);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', value.data(), value.size());
    if (r >= 0) r = sd_bus_message_append(reply, "s", "text/plain");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return 1;
  }
  // Items at the called path are removed before any prompt, so a dismissed delete prompt does not
  // bring the item back.
  if (member == "Delete") {
    record();
    std::erase_if(items_, [&](const Item& it) { return it.path == path; });
    return sd_bus_reply_method_return(m, "o", sc.deletePrompt ? newPrompt({}, false).c_str() : "/");
  }
  // Each prompt is consumed, so a second Prompt on the same path gets NoSuchObject. After the
  // unlock, only the copies p and sc are used.
  if (member == "Prompt") {
    const char* window = nullptr;
    sd_bus_message_read(m, "s", &window);
    line += std::string(" window=\"") + (window ? window : "") + "\"";
    record();
    const auto it = prompts_.find(path);
    if (it == prompts_.end())
      return sd_bus_reply_method_errorf(m, "org.freedesktop.Secret.Error.NoSuchObject", "no prompt");
    const Prompt p = it->second;
    prompts_.erase(it);
    lock.unlock();
    int r = sd_bus_reply_method_return(m, "");
    // With promptNeverCompletes the reply is sent but no Completed signal follows.
    if (r < 0 || sc.promptNeverCompletes) return 1;
    sd_bus_message* sig = nullptr;
    r = sd_bus_message_new_signal(sd_bus_message_get_bus(m), &sig, path.c_str(),
                                  "org.freedesktop.Secret.Prompt", "Completed");
    // Completed carries the dismissed flag and then a variant. Array prompts get an ao, which is
    // empty when dismissed. Other prompts get the single result path, or an empty string when
    // there is no result, as for Delete.
    if (r >= 0) r = sd_bus_message_append(sig, "b", sc.dismiss ? 1 : 0);
    if (p.isArray) {
      if (r >= 0) r = sd_bus_message_open_container(sig, 'v', "ao");
      if (r >= 0) r = sd_bus_message_open_container(sig, 'a', "o");
      if (!sc.dismiss)
        for (const auto& o : p.result)
          if (r >= 0) r = sd_bus_message_append(sig, "o", o.c_str());
      if (r >= 0) r = sd_bus_message_close_container(sig);
      if (r >= 0) r = sd_bus_message_close_container(sig);
    } else if (!p.result.empty()) {
      if (r >= 0) r = sd_bus_message_append(sig, "v", "o", p.result.front().c_str());
    } else {
      if (r >= 0) r = sd_bus_message_append(sig, "v", "s", "");
    }
    if (r >= 0) sd_bus_send(nullptr, sig, nullptr);
    sd_bus_message_unref(sig);
    return 1;
  }
  // Any other member is recorded and answered UnknownMethod, naming the member.
  record();
  return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "fake: no %s",
                                    member.c_str());
}

}  // namespace halvex::testing
