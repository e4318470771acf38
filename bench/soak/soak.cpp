// Soak run: the real halvex-agent against a fake broker and a fake model server on one event loop, for a
// bounded time. Sessions end in every way a broker or an operator can end them; requests are cancelled,
// run into deadlines and overload the slots. Every request must get exactly one end or err while its
// session lives; the agent that lives through the whole run must give back every descriptor and slot.
//
//   halvex_soak [--seconds N] [--sessions N] [--seed N] [--cyclers N] [--cycle-sessions N]
//               [--anchor-session-seconds N] [--stall-every N] [--agent PATH] [--keep-logs]
//
// One agent (the anchor) runs from start to end and is measured: descriptors, RSS and private dirty memory
// after its first quiet moment and at the final one. The agent's reconnection delay doubles up to 30 s and
// never comes back down, so the other agents (cyclers) are restarted after a few sessions each: that is how
// thousands of sessions fit into the run. Exit status: 0 clean, 1 a lost request, a leak or a wrong
// answer, 2 bad arguments, 77 when 127.0.0.1:11434 (the agent's fixed model server address) cannot be had.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fakes/fake_broker.h"
#include "fakes/fake_ollama.h"
#include "fakes/private_network.h"
#include "json/json.h"

extern char** environ;

namespace halvex::soak {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::FakeBroker;
using fakes::FakeOllama;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr int kSkip = 77;
const std::vector<std::string> kModels{"m1", "m2"};

struct Options {
  int seconds = 1800;
  std::uint64_t sessions = 1'000'000;
  std::uint64_t seed = 0;
  int cyclers = 4;
  int cycleSessions = 3;
  int anchorSessionSeconds = 60;
  int stallEvery = 300;  // every n-th session stalls the agent's writes for 10 s; 0 never
  std::string agent;
  bool keepLogs = false;
};

// ---- the agent processes ----

struct Sample {
  long fds = -1;
  long rssKb = -1;
  long privateDirtyKb = -1;
};

long procField(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

Sample measure(pid_t pid) {
  Sample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (DIR* d = ::opendir((dir + "/fd").c_str())) {
    s.fds = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++s.fds;
    }
    ::closedir(d);
  }
  s.rssKb = procField(dir + "/status", "VmRSS:");
  s.privateDirtyKb = procField(dir + "/smaps_rollup", "Private_Dirty:");
  return s;
}

struct Agent {
  std::string id;
  bool anchor = false;
  pid_t pid = -1;
  std::string log;
  int sessions = 0;
  bool retire = false;  // a cycler that has had its sessions
  bool termSent = false;
  bool exited = false;
};

pid_t spawnAgent(const std::string& bin, const std::string& url, const std::string& id,
                 const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv = *e;
    if (kv.starts_with("HX_") || kv.starts_with("NOTIFY_SOCKET=")) continue;
    env.emplace_back(kv);
  }
  env.push_back("HX_ACCESS_TOKEN=soak-static-access-token");
  env.push_back("HX_BROKER_URL=" + url);
  env.push_back("HX_AGENT_ID=" + id);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = bin;
  char* argv[] = {arg0.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// ---- what the broker asks for and what it saw ----

enum class Ending {
  drained,     // every request answered, slots checked, close 1000
  close1000,   // close 1000 with requests in flight
  close4401,   // what a broker says of a bad token; with a static token the agent just reconnects
  drop,        // TCP connection closed without a word
  reset,       // TCP reset
  malformed,   // a frame the agent must reject
  stall,       // the broker stops reading: the agent's 10 s write limit
  noWelcome,   // close right after the hello
  badWelcome,  // a welcome that is not JSON: the agent closes with 1007
  agentStop,   // SIGTERM to the agent with requests in flight
  final,       // the anchor's last session: drained, measured
};

const char* endingName(Ending e) {
  switch (e) {
    case Ending::drained:
      return "drained, close 1000";
    case Ending::close1000:
      return "close 1000 mid-flight";
    case Ending::close4401:
      return "close 4401 mid-flight";
    case Ending::drop:
      return "TCP drop";
    case Ending::reset:
      return "TCP reset";
    case Ending::malformed:
      return "malformed frame";
    case Ending::stall:
      return "broker stops reading";
    case Ending::noWelcome:
      return "closed before welcome";
    case Ending::badWelcome:
      return "undecodable welcome";
    case Ending::agentStop:
      return "SIGTERM mid-flight";
    case Ending::final:
      return "final (drained, measured)";
  }
  return "?";
}

struct Soak {
  Options opt;
  std::mt19937_64 rng;
  asio::any_io_executor ex;
  std::string url;
  std::string logDir;
  Clock::time_point start, end;
  bool stopping = false;
  bool anchorFinalDone = false;
  std::uint64_t sessionsStarted = 0;
  std::uint64_t sessionsEnded = 0;
  std::uint64_t agentsStarted = 0;
  std::uint64_t idSerial = 0;
  std::map<std::string, std::shared_ptr<Agent>> agents;
  std::shared_ptr<Agent> anchor;
  std::map<std::string, std::uint64_t> endings;
  std::map<std::string, std::uint64_t> outcomes;
  std::map<std::string, std::uint64_t> problemCounts;
  std::vector<std::string> problems;  // the first ones in full
  std::uint64_t requests = 0, slotChecks = 0, agentExitsClean = 0;
  std::optional<Sample> first, warm, last;
  int lastMaxConcurrency = 0;
  bool lastSlotsFree = false;
  FakeOllama* ollama = nullptr;

  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  void problem(const std::string& kind, const std::string& detail) {
    ++problemCounts[kind];
    if (problems.size() < 40) problems.push_back(kind + ": " + detail);
  }
};

// ---- the model server: each request's payload says how to answer ----

struct Script {
  char mode = 's';  // s stream, d delay first, j one bad line, e status 500, r reset, h hang, g hang after a
                    // line, b big lines
  int lines = 0;
  int gapUs = 0;
};

Script scriptOf(std::string_view body) {
  Script s;
  const auto at = body.find("\"soak\":\"");
  if (at == std::string_view::npos) return s;
  const char* p = body.data() + at + 8;
  s.mode = *p;
  char* next = nullptr;
  s.lines = static_cast<int>(std::strtol(p + 2, &next, 10));
  s.gapUs = static_cast<int>(std::strtol(next + 1, nullptr, 10));
  return s;
}

asio::awaitable<void> modelServer(const FakeOllama::Request& req, FakeOllama::Reply& r) {
  if (req.target == "/api/tags") {
    auto tags = FakeOllama::Tags(kModels);
    co_await tags(req, r);
    co_return;
  }
  const Script s = scriptOf(req.body);
  const bool chat = req.target == "/api/chat";
  const bool embeddings = req.target == "/api/embeddings";
  const auto gap = std::chrono::microseconds(s.gapUs);
  if (s.mode == 'e') {
    auto answer = FakeOllama::Answer(500, R"({"error":"model runner crashed"})");
    co_await answer(req, r);
    co_return;
  }
  if (s.mode == 'h') {
    co_await r.Hold();
    co_return;
  }
  if (s.mode == 'd' && !co_await r.Pause(gap)) co_return;
  if (!co_await r.Start(200)) co_return;
  if (embeddings) {
    if (s.mode == 'g') {
      co_await r.Hold();
      co_return;
    }
    if (s.mode == 'r') {
      r.Reset();
      co_return;
    }
    const std::string line = "{\"embedding\":[0.5,-0.25,0.125]}\n";
    if (co_await r.Send(line)) co_await r.Finish();
    co_return;
  }
  const std::string big(s.mode == 'b' ? 2000 : 0, 'b');
  for (int i = 0; i < s.lines; ++i) {
    if (s.mode == 'g' && i == 1) {
      co_await r.Hold();
      co_return;
    }
    if (s.mode == 'r' && i == s.lines / 2) {
      r.Reset();
      co_return;
    }
    if (s.mode == 'j' && i == s.lines / 2) {
      const std::string bad = "{\"model\":\"m1\",\"response\":\n";
      if (!co_await r.Send(bad)) co_return;
    }
    if (s.mode != 'd' && gap.count() > 0 && !co_await r.Pause(gap)) co_return;
    // Numbered, so a missing chunk can be named.
    const std::string text = "t" + std::to_string(i) + big;
    const std::string line =
        (chat ? FakeOllama::ChatLine("m1", text) : FakeOllama::GenerateLine("m1", text)) + "\n";
    if (!co_await r.Send(line)) co_return;
  }
  if (s.mode == 'r') {
    r.Reset();
    co_return;
  }
  if (s.mode == 'g') {
    co_await r.Hold();
    co_return;
  }
  const std::string done = FakeOllama::DoneLine("m1", 7, s.lines, 1000 + s.lines, 500, chat) + "\n";
  if (co_await r.Send(done)) co_await r.Finish();
}

// ---- one broker session ----

struct Request {
  std::string code;  // what a strict request must end with: "end" or an err code; empty when anything goes
  int chunks = -1;   // chunks a strict "end" must have come with
  int evalTokens = -1;
  int seen = 0;
  std::string what;      // op and model server script, for reports
  std::string received;  // the numbers of the chunks seen, for reports
  bool hang = false;
  bool cancelled = false;
};

struct Session {
  Session(Soak* so, Agent* a, FakeBroker::Peer& p, std::string pre)
      : s(so), agent(a), peer(p), prefix(std::move(pre)) {}
  Soak* s;
  Agent* agent;
  FakeBroker::Peer& peer;
  std::string prefix;
  int maxConcurrency = 1;
  int timeoutMs = 0;
  std::unordered_map<std::string, Request> inflight;
  std::unordered_set<std::string> finished;
  std::vector<std::pair<Clock::time_point, std::string>> cancels;
  int pongsOwed = 0;
  bool ended = false;
  std::uint64_t overloaded = 0;
};

std::string strField(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  return m && m->type == json::Type::string ? m->str : std::string();
}

void handle(Session& ss, const FakeBroker::Message& m) {
  Soak& s = *ss.s;
  auto v = json::Parse(m.text);
  if (!v || v->type != json::Type::object || m.text.empty() || m.text.back() != '\n') {
    s.problem("malformed message from the agent", m.text.substr(0, 120));
    return;
  }
  const std::string t = strField(*v, "t");
  const std::string id = strField(*v, "id");
  if (t == "ping") {
    ++ss.pongsOwed;
    return;
  }
  if (t == "pong") return;
  if (t != "chunk" && t != "end" && t != "err") {
    s.problem("unknown message kind from the agent", m.text.substr(0, 120));
    return;
  }
  auto it = ss.inflight.find(id);
  if (it == ss.inflight.end()) {
    s.problem(ss.finished.contains(id) ? "message after the final one" : "message for an unknown id",
              m.text.substr(0, 120));
    return;
  }
  Request& r = it->second;
  if (t == "chunk") {
    ++r.seen;
    if (r.chunks >= 0 && r.received.size() < 2000) {
      const json::Value* delta = v->Find("delta");
      const json::Value* msg = delta ? delta->Find("message") : nullptr;
      const json::Value* text = msg ? msg->Find("content") : delta ? delta->Find("response") : nullptr;
      const std::string t = text && text->type == json::Type::string ? text->str.substr(0, 8) : "?";
      r.received += (t.empty() ? std::string("done") : t) + " ";
    }
    return;
  }
  std::string outcome = "end";
  if (t == "err") {
    outcome = strField(*v, "code");
    if (outcome == "overloaded") ++ss.overloaded;
  }
  ++s.outcomes[t == "end" ? "end" : "err " + outcome];
  if (!r.code.empty() && outcome != "overloaded") {
    if (outcome != r.code) {
      s.problem("wrong outcome", id + " wanted " + r.code + ", got " + m.text.substr(0, 160));
    } else if (outcome == "end" && r.chunks >= 0 && r.seen != r.chunks) {
      s.problem("wrong chunk count", id + " (" + r.what + ") wanted " + std::to_string(r.chunks) + ", got " +
                                         std::to_string(r.seen) + ": " + r.received);
    } else if (outcome == "end" && r.evalTokens >= 0) {
      const json::Value* usage = v->Find("usage");
      const json::Value* eval = usage ? usage->Find("eval_tokens") : nullptr;
      if (!eval || eval->raw != std::to_string(r.evalTokens)) s.problem("wrong usage", m.text.substr(0, 200));
    }
  }
  if (outcome == "overloaded" && r.seen > 0) s.problem("chunks before overloaded", id);
  ss.finished.insert(id);
  ss.inflight.erase(it);
}

// Requests in flight when the session ended did not get their answer, and could not have.
void cutTheRest(Session& ss) {
  ss.s->outcomes["none: session ended first"] += ss.inflight.size();
  ss.inflight.clear();
}

// Everything the agent has sent so far, without waiting.
asio::awaitable<void> takePending(Session& ss) {
  while (auto m = co_await ss.peer.ReadFor(0ns)) handle(ss, *m);
}

// Reads for up to `limit`; notes when the connection ended.
asio::awaitable<void> readSome(Session& ss, std::chrono::nanoseconds limit) {
  const auto until = Clock::now() + limit;
  auto m = co_await ss.peer.ReadFor(limit);
  if (!m) {
    if (Clock::now() < until) ss.ended = true;
    co_return;
  }
  handle(ss, *m);
  co_await takePending(ss);
  while (ss.pongsOwed > 0) {
    --ss.pongsOwed;
    const std::string pong = "{\"t\":\"pong\"}\n";
    co_await ss.peer.Send(pong);
  }
}

// Reads until the agent closes the connection (or the limit).
asio::awaitable<void> readToEnd(Session& ss, std::chrono::nanoseconds limit) {
  const auto until = Clock::now() + limit;
  while (!ss.ended && Clock::now() < until) co_await readSome(ss, 50ms);
}

std::string newRequest(Session& ss, char forceMode = 0, int forceLines = -1) {
  Soak& s = *ss.s;
  const std::string id = ss.prefix + std::to_string(++s.idSerial);
  Request r;
  const auto opPick = s.pick(100);
  std::string op = opPick < 45 ? "chat" : opPick < 82 ? "generate" : opPick < 98 ? "embeddings" : "translate";
  std::string model = s.chance(0.03) ? "absent:7b" : kModels[s.pick(kModels.size())];
  Script sc;
  const auto modePick = s.pick(100);
  sc.mode = modePick < 55   ? 's'
            : modePick < 63 ? 'd'
            : modePick < 70 ? 'j'
            : modePick < 78 ? 'e'
            : modePick < 85 ? 'r'
            : modePick < 92 ? 'h'
                            : 'g';
  sc.lines = s.chance(0.05) ? static_cast<int>(100 + s.pick(200)) : static_cast<int>(s.pick(30));
  sc.gapUs = s.chance(0.7) ? 0 : static_cast<int>(100 + s.pick(3000));
  if (sc.mode == 'd') sc.gapUs = static_cast<int>(1000 + s.pick(30000));
  if (forceMode) {
    op = "chat";
    model = kModels[0];
    sc.mode = forceMode;
    sc.lines = forceLines;
    sc.gapUs = 0;
  }
  r.hang = sc.mode == 'h' || sc.mode == 'g';
  const bool defaultDeadline = ss.timeoutMs <= 0;
  if (op == "translate") {
    r.code = "op_denied";
  } else if (model == "absent:7b") {
    r.code = "model_unavailable";
  } else if (!forceMode && s.chance(0.12)) {
    r.cancelled = true;
    ss.cancels.emplace_back(Clock::now() + std::chrono::microseconds(s.pick(40000)), id);
  } else if (r.hang && defaultDeadline) {
    // Nothing else would end it for two minutes.
    r.cancelled = true;
    ss.cancels.emplace_back(Clock::now() + std::chrono::microseconds(2000 + s.pick(60000)), id);
  } else if (defaultDeadline && sc.mode == 'e') {
    r.code = "ollama_error";
  } else if (defaultDeadline && (sc.mode == 's' || sc.mode == 'd' || sc.mode == 'j' || sc.mode == 'b')) {
    r.code = "end";
    r.chunks = op == "embeddings" ? 1 : sc.lines + 1;
    if (op != "embeddings") r.evalTokens = sc.lines;
  }
  std::string payload = "{\"model\":\"" + model + "\",";
  payload +=
      op == "chat" ? R"("messages":[{"role":"user","content":"hi <there> & you"}],)" : R"("prompt":"hi",)";
  payload += "\"soak\":\"" + std::string(1, sc.mode) + ":" + std::to_string(sc.lines) + ":" +
             std::to_string(sc.gapUs) + "\"}";
  r.what = op + " " + payload.substr(payload.rfind("\"soak\""));
  ss.inflight.emplace(id, std::move(r));
  ++s.requests;
  return R"({"t":"req","id":")" + id + R"(","op":")" + op + R"(","stream":true,"payload":)" + payload + "}";
}

asio::awaitable<void> sendRequest(Session& ss, char forceMode = 0, int forceLines = -1) {
  const std::string frame = newRequest(ss, forceMode, forceLines);
  co_await ss.peer.Send(frame);
}

asio::awaitable<void> sendDueCancels(Session& ss, bool all) {
  const auto now = Clock::now();
  std::vector<std::string> due;
  std::erase_if(ss.cancels, [&](const auto& c) {
    if (!all && c.first > now) return false;
    due.push_back(c.second);
    return true;
  });
  for (const auto& id : due) {
    const std::string frame = R"({"t":"cancel","id":")" + id + "\"}";
    co_await ss.peer.Send(frame);
  }
}

// The load phase: requests up to a little over the slot count, bursts, cancels, pings.
asio::awaitable<void> load(Session& ss, Clock::time_point until, bool anchor) {
  Soak& s = *ss.s;
  // As many as there are slots: refusals still come, from bursts and from a slot that is given back only
  // after the final message went out.
  const int target = ss.maxConcurrency;
  while (!ss.ended && Clock::now() < until && !(anchor && s.stopping)) {
    while (static_cast<int>(ss.inflight.size()) < target) co_await sendRequest(ss);
    if (s.chance(0.02)) {
      // A burst over the limit: the surplus must be refused, not queued.
      const int n = ss.maxConcurrency + 1 + static_cast<int>(s.pick(4));
      for (int i = 0; i < n; ++i) co_await sendRequest(ss);
    }
    if (s.chance(0.005)) {
      const std::string stray = R"({"t":"cancel","id":"never-sent"})";
      co_await ss.peer.Send(stray);
    }
    if (s.chance(0.005)) {
      const std::string ping = R"({"t":"ping","id":"p"})";
      co_await ss.peer.Send(ping);
    }
    co_await sendDueCancels(ss, false);
    const auto refused = ss.overloaded;
    co_await readSome(ss, 20ms);
    // A refused request is retried after a moment, as a broker would, not in a tight loop.
    if (ss.overloaded != refused) co_await ss.peer.Pause(1ms);
  }
}

// Waits until every request has its answer; whatever is left then is lost.
asio::awaitable<void> drain(Session& ss) {
  co_await sendDueCancels(ss, true);
  const auto until = Clock::now() + 30s;
  while (!ss.inflight.empty() && !ss.ended && Clock::now() < until) co_await readSome(ss, 50ms);
  if (ss.ended && ss.agent->termSent) {
    cutTheRest(ss);  // the run is winding down and stopped this agent
    co_return;
  }
  if (!ss.inflight.empty()) {
    ss.s->outcomes["none: LOST"] += ss.inflight.size();
    for (const auto& [id, r] : ss.inflight)
      ss.s->problem("lost request",
                    id + (ss.ended ? " (the agent closed the session)" : " (no answer in 30 s)"));
    ss.inflight.clear();
  }
}

// A burst of exactly max_concurrency requests at a quiet agent: every one must be admitted.
asio::awaitable<bool> slotsFree(Session& ss) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The agent frees a slot just after writing the final message, so give it a moment.
    co_await ss.peer.Pause(attempt == 0 ? 200ms : 2s);
    ss.overloaded = 0;
    for (int i = 0; i < ss.maxConcurrency; ++i) co_await sendRequest(ss, 's', 1);
    co_await drain(ss);
    ++ss.s->slotChecks;
    if (ss.overloaded == 0) co_return true;
  }
  co_return false;
}

Ending choose(Soak& s, const Agent& a) {
  if (a.anchor && s.stopping) return Ending::final;
  if (a.anchor && a.sessions == 1) return Ending::drained;
  if (s.opt.stallEvery > 0 && s.sessionsStarted % static_cast<std::uint64_t>(s.opt.stallEvery) == 0)
    return Ending::stall;
  if (!a.anchor && a.sessions >= s.opt.cycleSessions && s.chance(0.5)) return Ending::agentStop;
  const auto p = s.pick(100);
  if (p < 30) return Ending::drained;
  if (p < 42) return Ending::close1000;
  if (p < 50) return Ending::close4401;
  if (p < 64) return Ending::drop;
  if (p < 78) return Ending::reset;
  if (p < 90) return Ending::malformed;
  if (p < 95) return Ending::noWelcome;
  return Ending::badWelcome;
}

asio::awaitable<void> runSession(Soak& s, FakeBroker::Peer& peer) {
  auto hello = co_await peer.ReadFor(30s);
  if (!hello) {
    // While winding down, an agent may be stopped between its dial and its hello.
    if (!s.stopping) s.problem("no hello", "a connection said nothing");
    co_return;
  }
  auto hv = json::Parse(hello->text);
  const std::string id = hv ? strField(*hv, "agent_id") : std::string();
  auto found = s.agents.find(id);
  if (found == s.agents.end()) {
    s.problem("hello from an unknown agent", hello->text.substr(0, 80));
    co_return;
  }
  std::shared_ptr<Agent> agent = found->second;
  ++agent->sessions;
  ++s.sessionsStarted;
  Ending ending = choose(s, *agent);
  Session ss(&s, agent.get(), peer, (agent->anchor ? "A" : "c") + std::to_string(s.sessionsStarted) + "-");

  if (ending == Ending::noWelcome) {
    co_await peer.Close(1000, "not now");
  } else if (ending == Ending::badWelcome) {
    const std::string bad = "{\"session\":";
    co_await peer.Send(bad);
    co_await readToEnd(ss, 10s);
    if (peer.closeCode() != 1007)
      s.problem("undecodable welcome", "close code " + std::to_string(peer.closeCode()));
  } else {
    static const int kSlots[] = {1, 1, 2, 3, 4, 8};
    ss.maxConcurrency = kSlots[s.pick(6)];
    ss.timeoutMs = s.chance(0.25) ? static_cast<int>(150 + s.pick(600)) : 0;
    const int heartbeat = s.chance(0.5) ? 0 : static_cast<int>(200 + s.pick(1000));
    const std::string welcome = "{\"t\":\"welcome\",\"session\":\"" + ss.prefix +
                                "\",\"heartbeat_ms\":" + std::to_string(heartbeat) +
                                ",\"max_concurrency\":" + std::to_string(ss.maxConcurrency) +
                                ",\"req_timeout_ms\":" + std::to_string(ss.timeoutMs) + "}\n";
    co_await peer.Send(welcome);
    if (agent->anchor && !s.first) {
      co_await peer.Pause(300ms);
      s.first = measure(agent->pid);
    }
    const auto length = agent->anchor ? std::chrono::milliseconds(s.opt.anchorSessionSeconds * 1000)
                                      : std::chrono::milliseconds(200 + s.pick(1300));
    co_await load(ss, Clock::now() + length, agent->anchor);
    if (agent->anchor && s.stopping) ending = Ending::final;
    if (ss.ended) {
      // Only a SIGTERM (the end of a cycler) may end a session from the agent's side.
      if (!agent->termSent) s.problem("the agent ended a session", ss.prefix + " in " + agent->log);
      ending = Ending::agentStop;
    }
    switch (ss.ended ? Ending::noWelcome : ending) {
      case Ending::drained:
      case Ending::final: {
        co_await drain(ss);
        if (ss.ended) break;
        co_await peer.Pause(300ms);
        if (agent->anchor && !s.warm) s.warm = measure(agent->pid);
        if (ending == Ending::final) s.last = measure(agent->pid);
        const bool free = co_await slotsFree(ss);
        if (!free)
          s.problem("leaked slot", ss.prefix + " max_concurrency " + std::to_string(ss.maxConcurrency));
        if (ending == Ending::final) {
          s.lastMaxConcurrency = ss.maxConcurrency;
          s.lastSlotsFree = free;
        }
        co_await peer.Close(1000, "done");
        break;
      }
      case Ending::close1000:
        co_await peer.Close(1000, "broker restarts");
        break;
      case Ending::close4401:
        co_await peer.Close(4401, "token expired");
        break;
      case Ending::drop:
        peer.Drop();
        break;
      case Ending::reset:
        peer.Reset();
        break;
      case Ending::malformed: {
        // RSV1 set without an extension agreed: the agent must fail the connection.
        const std::string frame("\xC1\x02{}", 4);
        co_await peer.SendRaw(frame);
        co_await readToEnd(ss, 15s);
        if (!ss.ended) s.problem("malformed frame not rejected", ss.prefix);
        break;
      }
      case Ending::stall: {
        peer.StopReading();
        for (int i = 0; i < ss.maxConcurrency; ++i) co_await sendRequest(ss, 'b', 4000);
        co_await peer.Pause(13s);
        peer.Drop();
        break;
      }
      case Ending::agentStop:
        ::kill(agent->pid, SIGTERM);
        agent->termSent = true;
        co_await readToEnd(ss, 15s);
        if (!ss.ended) s.problem("session outlived SIGTERM", ss.prefix);
        break;
      case Ending::noWelcome:
      case Ending::badWelcome:
        break;
    }
    co_await takePending(ss);
    cutTheRest(ss);
  }
  ++s.endings[endingName(ending)];
  ++s.sessionsEnded;
  if (ending == Ending::final) s.anchorFinalDone = true;
  if (!agent->anchor && agent->sessions >= s.opt.cycleSessions) agent->retire = true;
}

// ---- the run ----

std::shared_ptr<Agent> startAgent(Soak& s, bool anchor) {
  auto a = std::make_shared<Agent>();
  a->anchor = anchor;
  char id[64];
  std::snprintf(id, sizeof id, "50a30000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(++s.agentsStarted));
  a->id = id;
  a->log = s.logDir + "/" + (anchor ? "anchor" : "cycler-" + std::to_string(s.agentsStarted)) + ".log";
  a->pid = spawnAgent(s.opt.agent, s.url, a->id, a->log);
  if (a->pid < 0) {
    s.problem("spawn", std::strerror(errno));
    return nullptr;
  }
  s.agents[a->id] = a;
  return a;
}

void reap(Soak& s) {
  for (auto it = s.agents.begin(); it != s.agents.end();) {
    Agent& a = *it->second;
    int status = 0;
    if (::waitpid(a.pid, &status, WNOHANG) != a.pid) {
      ++it;
      continue;
    }
    a.exited = true;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!a.termSent) {
      s.problem("agent ended by itself", a.log + " status " + std::to_string(code));
    } else if (code != 0 && !(a.sessions == 0 && code == 128 + SIGTERM)) {
      // (A SIGTERM that arrives before the agent has set up its handlers kills it: not a fault.)
      s.problem("agent failed to stop cleanly", a.log + " status " + std::to_string(code));
    } else {
      ++s.agentExitsClean;
      if (!a.anchor && !s.opt.keepLogs) std::filesystem::remove(a.log);
    }
    if (a.anchor) s.anchor.reset();
    it = s.agents.erase(it);
  }
}

asio::awaitable<void> supervise(Soak& s) {
  asio::steady_timer tick(s.ex);
  s.anchor = startAgent(s, true);
  for (;;) {
    reap(s);
    const auto now = Clock::now();
    if (!s.stopping && (now >= s.end || s.sessionsEnded >= s.opt.sessions)) s.stopping = true;
    int cyclers = 0;
    for (auto& [id, a] : s.agents) {
      if (a->anchor) continue;
      if (!a->termSent && (a->retire || s.stopping)) {
        ::kill(a->pid, SIGTERM);
        a->termSent = true;
      }
      ++cyclers;
    }
    if (!s.stopping) {
      for (; cyclers < s.opt.cyclers; ++cyclers) startAgent(s, false);
    }
    if (s.anchor && s.anchorFinalDone && !s.anchor->termSent) {
      ::kill(s.anchor->pid, SIGTERM);
      s.anchor->termSent = true;
    }
    if (s.stopping && s.agents.empty()) break;
    if (now >= s.end + 120s) {
      s.problem("no wind-down", "agents still running two minutes after the end");
      for (auto& [id, a] : s.agents) {
        ::kill(a->pid, SIGKILL);
        a->termSent = true;
      }
    }
    tick.expires_after(100ms);
    co_await tick.async_wait(kTok);
  }
}

std::string fmtSample(const std::optional<Sample>& s) {
  if (!s) return "not measured";
  return std::to_string(s->fds) + " fds, RSS " + std::to_string(s->rssKb) + " KiB, Private_Dirty " +
         std::to_string(s->privateDirtyKb) + " KiB";
}

int report(Soak& s) {
  const double secs = std::chrono::duration<double>(Clock::now() - s.start).count();
  std::printf("\nsoak: %.0f s, seed %llu, %llu agent processes (1 anchor), %llu sessions, %llu requests\n",
              secs, static_cast<unsigned long long>(s.opt.seed),
              static_cast<unsigned long long>(s.agentsStarted),
              static_cast<unsigned long long>(s.sessionsEnded), static_cast<unsigned long long>(s.requests));
  std::printf("\n| sessions by ending | count |\n|---|---:|\n");
  for (const auto& [k, v] : s.endings)
    std::printf("| %s | %llu |\n", k.c_str(), static_cast<unsigned long long>(v));
  std::printf("\n| requests by outcome | count |\n|---|---:|\n");
  for (const auto& [k, v] : s.outcomes)
    std::printf("| %s | %llu |\n", k.c_str(), static_cast<unsigned long long>(v));
  std::printf("\n| anchor agent | figures |\n|---|---|\n");
  std::printf("| start (after the first welcome) | %s |\n", fmtSample(s.first).c_str());
  std::printf("| warm (first quiet moment) | %s |\n", fmtSample(s.warm).c_str());
  std::printf("| end (final quiet moment) | %s |\n", fmtSample(s.last).c_str());
  std::printf("| slots at the end | %d of %d admitted in one burst |\n",
              s.lastSlotsFree ? s.lastMaxConcurrency : 0, s.lastMaxConcurrency);
  std::printf("| slot checks (bursts of max_concurrency after a drain) | %llu |\n",
              static_cast<unsigned long long>(s.slotChecks));
  std::printf("| agents stopped cleanly by SIGTERM | %llu |\n",
              static_cast<unsigned long long>(s.agentExitsClean));
  std::printf("| model server: requests, connections still open | %zu, %zu |\n", s.ollama->requestCount(),
              s.ollama->openConnections());
  if (!s.last) s.problem("no final measurement", "the anchor's final session did not happen");
  if (s.warm && s.last && s.last->fds != s.warm->fds)
    s.problem("leaked descriptors", std::to_string(s.warm->fds) + " then " + std::to_string(s.last->fds));
  if (!s.lastSlotsFree) s.problem("slots at the end", "the final burst was not fully admitted");
  if (s.problemCounts.empty()) {
    std::printf("\nno lost request, no leaked descriptor or slot, no wrong answer\n");
    if (!s.opt.keepLogs) std::filesystem::remove_all(s.logDir);
    return 0;
  }
  std::printf("\nPROBLEMS (logs kept in %s):\n", s.logDir.c_str());
  for (const auto& [k, v] : s.problemCounts)
    std::printf("  %s: %llu\n", k.c_str(), static_cast<unsigned long long>(v));
  for (const auto& p : s.problems) std::printf("  - %s\n", p.c_str());
  return 1;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: halvex_soak [--seconds N] [--sessions N] [--seed N] [--cyclers N] [--cycle-sessions N]\n"
      "                   [--anchor-session-seconds N] [--stall-every N] [--agent PATH] [--keep-logs]\n");
  return 2;
}

int run(int argc, char** argv) {
  Options opt;
  if (const char* bin = std::getenv("HALVEX_AGENT_BIN")) opt.agent = bin;
#ifdef HALVEX_SOAK_AGENT
  if (opt.agent.empty()) opt.agent = HALVEX_SOAK_AGENT;
#endif
  opt.seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep-logs") {
      opt.keepLogs = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    const long long n = std::atoll(v.c_str());
    if (a == "--seconds")
      opt.seconds = static_cast<int>(n);
    else if (a == "--sessions")
      opt.sessions = static_cast<std::uint64_t>(n);
    else if (a == "--seed")
      opt.seed = static_cast<std::uint64_t>(n);
    else if (a == "--cyclers")
      opt.cyclers = static_cast<int>(n);
    else if (a == "--cycle-sessions")
      opt.cycleSessions = static_cast<int>(n);
    else if (a == "--anchor-session-seconds")
      opt.anchorSessionSeconds = static_cast<int>(n);
    else if (a == "--stall-every")
      opt.stallEvery = static_cast<int>(n);
    else if (a == "--agent")
      opt.agent = v;
    else
      return usage();
  }
  if (opt.agent.empty() || ::access(opt.agent.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "soak: no agent executable at '%s' (--agent)\n", opt.agent.c_str());
    return 2;
  }
  int lock = -1;
  // Ollama's port is fixed for the agent: a network namespace of our own makes it ours.
  if (!fakes::EnterPrivateNetwork()) {
    // Shares the host's port with the tests that do the same, one at a time.
    lock = ::open("/tmp/halvex-tests-ollama-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0) ::flock(lock, LOCK_EX);
  }
  // Declared before the loop: coroutine frames still pending when it is destroyed refer to it.
  Soak s;
  asio::io_context ioc;
  std::unique_ptr<FakeOllama> ollama;
  try {
    ollama = std::make_unique<FakeOllama>(ioc.get_executor(), 11434);
  } catch (const std::exception& e) {
    std::printf("soak: SKIP: cannot listen on 127.0.0.1:11434 (%s) and no private network is allowed\n",
                e.what());
    return kSkip;
  }
  ollama->setKeepRequests(false);
  ollama->setHandler(modelServer);

  s.opt = opt;
  s.rng.seed(opt.seed);
  s.ex = ioc.get_executor();
  s.ollama = ollama.get();
  char tmpl[] = "/tmp/halvex-soak-XXXXXX";
  s.logDir = ::mkdtemp(tmpl);
  Soak* sp = &s;
  FakeBroker broker(ioc.get_executor(), [sp](FakeBroker::Peer& p) { return runSession(*sp, p); });
  s.url = broker.url();
  s.start = Clock::now();
  s.end = s.start + std::chrono::seconds(opt.seconds);
  std::printf("soak: %d s, up to %llu sessions, seed %llu, agent %s, logs in %s\n", opt.seconds,
              static_cast<unsigned long long>(opt.sessions), static_cast<unsigned long long>(opt.seed),
              opt.agent.c_str(), s.logDir.c_str());
  std::fflush(stdout);

  bool done = false;
  asio::co_spawn(ioc, supervise(s), [&](std::exception_ptr e) {
    done = true;
    if (e) s.problem("supervisor", "ended by an exception");
    ioc.stop();
  });
  // Progress now and then, for long runs watched from afar.
  asio::steady_timer progress(ioc);
  std::function<void()> tick = [&] {
    progress.expires_after(60s);
    progress.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      std::printf("soak: %lld s, %llu sessions, %llu requests, %zu problems\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s.start).count()),
                  static_cast<unsigned long long>(s.sessionsEnded),
                  static_cast<unsigned long long>(s.requests), s.problemCounts.size());
      std::fflush(stdout);
      tick();
    });
  };
  tick();
  ioc.run();
  progress.cancel();
  if (!done) s.problem("event loop", "stopped before the run ended");
  const int rc = report(s);
  if (lock >= 0) ::close(lock);
  return rc;
}

}  // namespace
}  // namespace halvex::soak

int main(int argc, char** argv) {
  return halvex::soak::run(argc, argv);
}
