// Peers that misbehave at the worst moment, against the real session and connection loop: each case
// asserts what the broker sees, that the loop carries on, and that nothing is left open.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <regex>

#include "agent/enroll.h"
#include "enroll/support.h"
#include "fakes/fake_auth.h"
#include "faults/support.h"
#include "json/json.h"
#include "tunnel/fixture.h"

namespace halvex::testing {
namespace {

using tcp = asio::ip::tcp;
using fakes::FakeAuth;
using faults::openFds;
using LoopFaults = TunnelFixture;

const std::string kPayload = R"({"model":"llama3:8b","messages":[{"role":"user","content":"hi"}]})";

std::string req(const std::string& id) {
  return R"({"t":"req","id":")" + id + R"(","op":"chat","stream":true,"payload":)" + kPayload + "}";
}

std::string member(const std::string& msg, const std::string& name) {
  auto v = json::Parse(msg);
  if (!v) return "<not json>";
  const json::Value* m = v->Find(name);
  if (!m) return "<absent>";
  return m->type == json::Type::string ? m->str : std::string(m->raw);
}

// Messages until the request's final one (or nothing more within the limit).
asio::awaitable<std::vector<std::string>> untilFinal(FakeBroker::Peer& p, const std::string& id,
                                                     std::chrono::nanoseconds limit = 5s) {
  std::vector<std::string> got;
  while (auto m = co_await p.ReadFor(limit)) {
    got.push_back(m->text);
    const std::string t = member(m->text, "t");
    if ((t == "end" || t == "err") && member(m->text, "id") == id) break;
  }
  co_return got;
}

// The model server's scripts take their state as parameters: a coroutine lambda's captures would die
// with the handler that the test replaces while an answer may still be under way.
using Reply = FakeOllama::Reply;
using Then = std::function<asio::awaitable<void>(Reply&)>;

asio::awaitable<void> manyLines(std::string line, Reply& r) {
  if (!co_await r.Start(200)) co_return;
  for (int i = 0; i < 2000; ++i) {
    if (!co_await r.Send(line)) co_return;
    if (!co_await r.Pause(5ms)) co_return;
  }
  co_await r.Finish();
}

asio::awaitable<void> twoLines(Then then, Reply& r) {
  if (!co_await r.Start(200)) co_return;
  const std::string one = FakeOllama::ChatLine("llama3:8b", "one") + "\n";
  const std::string two = FakeOllama::ChatLine("llama3:8b", "two") + "\n";
  if (!co_await r.Send(one)) co_return;
  if (!co_await r.Send(two)) co_return;
  co_await then(r);
}

FakeOllama::Handler twoLinesThen(Then then) {
  return [then](const FakeOllama::Request&, Reply& r) { return twoLines(then, r); };
}

// A TCP listener that takes the agent's TLS dial and then misbehaves; it notes when the agent hung up.
class RawListener {
 public:
  enum class Mode { silent, reset, plaintext };
  struct State {
    explicit State(asio::io_context& ioc)
        : acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    tcp::acceptor acceptor;
    std::size_t helloBytes = 0;
    bool agentHungUp = false;
  };

  RawListener(asio::io_context& ioc, Mode m) : st_(std::make_shared<State>(ioc)) {
    asio::co_spawn(ioc, serve(st_, m), asio::detached);
  }
  ~RawListener() {
    boost::system::error_code ignored;
    st_->acceptor.close(ignored);
  }
  std::uint16_t port() const { return st_->acceptor.local_endpoint().port(); }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port()) + "/agent"; }
  std::size_t helloBytes() const { return st_->helloBytes; }
  bool agentHungUp() const { return st_->agentHungUp; }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<State> st, Mode mode) {
    constexpr auto tok = asio::as_tuple(asio::use_awaitable);
    auto [aec, sock] = co_await st->acceptor.async_accept(tok);
    if (aec) co_return;
    char buf[4096];
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), tok);
    st->helloBytes = n;
    if (mode == Mode::reset) {
      boost::system::error_code ignored;
      sock.set_option(asio::socket_base::linger(true, 0), ignored);
      sock.close(ignored);
      co_return;
    }
    if (mode == Mode::plaintext) {
      const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(sock, asio::buffer(answer), tok);
    }
    for (;;) {
      auto [ec, m] = co_await sock.async_read_some(asio::buffer(buf), tok);
      if (ec) break;
    }
    st->agentHungUp = true;
  }

  std::shared_ptr<State> st_;
};

TEST_F(LoopFaults, TlsHandshakeThatStallsOrBreaksEndsTheDial) {
  struct Case {
    std::string name;
    RawListener::Mode mode;
    std::string error;  // after "dial 127.0.0.1:<port>: tls handshake: "; empty: any text
    bool waitsForTheLimit;
  };
  const Case kCases[] = {
      {"server never answers the client hello", RawListener::Mode::silent, "context deadline exceeded", true},
      {"server resets the connection", RawListener::Mode::reset, "", false},
      {"server speaks plain HTTP", RawListener::Mode::plaintext, "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the silent server waits for the limit; the others get room for a loaded machine.
    timing.dialLimit = c.waitsForTheLimit ? 2s : 10s;
    const int fdsBefore = openFds();
    {
      auto listener = std::make_unique<RawListener>(ioc, c.mode);
      const std::string prefix = "dial 127.0.0.1:" + std::to_string(listener->port()) + ": tls handshake: ";
      const auto start = std::chrono::steady_clock::now();
      Error err = serveUrl(listener->url(), ollama);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(err.text.rfind(prefix, 0), 0u) << err.text;
      if (!c.error.empty()) {
        EXPECT_EQ(err.text.substr(std::min(prefix.size(), err.text.size())), c.error);
      }
      EXPECT_GT(listener->helloBytes(), 0u) << "no client hello arrived";
      if (c.waitsForTheLimit) {
        EXPECT_GE(took, 1900ms);
      }
      EXPECT_LT(took, 8s);
      for (int i = 0; i < 100 && c.mode != RawListener::Mode::reset && !listener->agentHungUp(); ++i)
        ioc.run_for(10ms);
      if (c.mode != RawListener::Mode::reset) {
        EXPECT_TRUE(listener->agentHungUp()) << "the agent kept the failed connection open";
      }
    }
    ioc.run_for(20ms);
    EXPECT_EQ(openFds(), fdsBefore);
  }
  EXPECT_EQ(ollamaFake.requestCount(), 0u);  // a failed dial goes no further
}

// The auth service fails the first session's token exchange: that session ends before its hello with
// the exchange's error in the log, nothing is stored, and the loop backs off and connects again, this
// time with a token.
TEST_F(LoopFaults, AuthServiceThatStallsOrDropsEndsTheSessionBeforeTheHello) {
  struct Case {
    std::string name;
    FakeAuth::Action action;
    std::string error;  // pattern of what follows "tunnel closed: POST <auth>/token: "
    bool waitsForTheLimit;
  };
  const Case kCases[] = {
      {"stalls without answering", FakeAuth::Action::stall,
       "Operation timed out after [0-9]+ milliseconds with 0 bytes received", true},
      {"closes without a byte", FakeAuth::Action::drop, "Empty reply from server", false},
      {"resets the connection", FakeAuth::Action::reset, "Recv failure: Connection reset by peer", false},
  };
  constexpr auto kAuthLimit = 600ms;
  timing.backoffInitial = 300ms;
  agent::AuthSettings quick;
  quick.requestLimit = kAuthLimit;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    root = net::Context::Background(ioc.get_executor());
    cfg.SetToken("");
    const std::size_t logStart = logs.Lines().size();
    const std::size_t modelRequestsBefore = ollamaFake.requestCount();
    auto caseLines = [&] {
      auto all = logs.Lines();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(logStart), all.end());
    };
    const int fdsBefore = openFds();
    {
      auto served = std::make_shared<std::atomic<int>>(0);
      FakeAuth auth([served, action = c.action](const FakeAuth::Request&) {
        const int n = ++*served;
        if (n == 1) {
          FakeAuth::Reply r;
          r.action = action;
          return r;
        }
        return fakes::JSONReply(
            200, R"({"access_token":"AT-LOOP-)" + std::to_string(n) + R"(","expires_in":3600})");
      });
      auto store = std::make_shared<agent::enrolltest::MemStore>("RT-LOOP-STORED");
      agent::tokenManager tokens(agent::newAuthClient(auth.URL(), quick), store, &cfg);
      cfg.TokenMgr = &tokens;

      std::vector<std::string> firstMessages;  // per connection; empty when none came
      FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
        auto m = co_await p.Read();
        firstMessages.push_back(m ? m->text : "");
        if (!m) co_return;
        co_await p.Send(R"({"session":"s-auth","max_concurrency":1})");
        while (co_await p.Read()) {
        }
      });
      auto connected = [&] {
        for (const auto& l : caseLines())
          if (l == "connected: session=s-auth max_concurrency=1") return true;
        return false;
      };
      runLoopUntil(broker, connected, 20s);
      ioc.run_for(50ms);
      cfg.TokenMgr = nullptr;

      // Exactly two dials: the first went no further than the exchange, the second presented a token.
      ASSERT_EQ(firstMessages.size(), 2u);
      EXPECT_EQ(firstMessages[0], "") << "a hello reached the broker without a token";
      EXPECT_EQ(member(firstMessages[1], "t"), "hello");
      EXPECT_EQ(member(firstMessages[1], "token"), "AT-LOOP-2");
      EXPECT_EQ(ollamaFake.requestCount() - modelRequestsBefore, 1u)
          << "the failed session listed the models";

      const auto reqs = auth.Requests();
      ASSERT_EQ(reqs.size(), 2u);
      for (const auto& r : reqs) {
        EXPECT_EQ(r.target, "/token");
        EXPECT_EQ(r.body, R"({"refresh_token":"RT-LOOP-STORED"})");
      }
      EXPECT_EQ(store->writes(), 0);
      EXPECT_EQ(store->token(), "RT-LOOP-STORED");

      // One "tunnel closed" line before the session, carrying the exchange's error.
      std::vector<std::string> closed;
      for (const auto& l : caseLines()) {
        if (l.rfind("connected: ", 0) == 0) break;
        if (l.rfind("tunnel closed: ", 0) == 0) closed.push_back(l);
      }
      ASSERT_EQ(closed.size(), 1u);
      const std::string prefix = "tunnel closed: POST " + auth.URL() + "/token: ";
      ASSERT_EQ(closed[0].rfind(prefix, 0), 0u) << closed[0];
      EXPECT_TRUE(std::regex_match(closed[0].substr(prefix.size()), std::regex(c.error))) << closed[0];

      // The second dial waited for the back-off after the failure, and the stall for the auth limit.
      const auto arrivals = broker.arrivals();
      ASSERT_EQ(arrivals.size(), 2u);
      const auto gap = arrivals[1] - reqs[0].at;
      const auto least = timing.backoffInitial + (c.waitsForTheLimit ? kAuthLimit : 0ms);
      EXPECT_GE(gap, least - 50ms);  // the request arrived a little after the client's clock started
      EXPECT_LT(gap, least + 3s);
    }
    ioc.run_for(50ms);
    EXPECT_EQ(openFds(), fdsBefore);
  }
}

// The broker fails while two requests stream: the session ends within the write limit at worst, the
// requests' model-server connections are released, and the next session has every slot.
TEST_F(LoopFaults, BrokerFailingMidStreamLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(FakeBroker::Peer&)> fail;
    std::string logged;  // the beginning of the first "tunnel closed" line
  };
  const Case kCases[] = {
      {"connection reset", [](FakeBroker::Peer& p) { p.Reset(); }, "tunnel closed: read: "},
      {"broker stops reading", [](FakeBroker::Peer& p) { p.StopReading(); }, "tunnel closed: "},
  };
  timing.writeLimit = 300ms;
  // Large lines fill the socket buffers quickly once the broker stops reading.
  const std::string big = FakeOllama::ChatLine("llama3:8b", std::string(256 * 1024, 'z')) + "\n";
  const FakeOllama::Handler heavy = [big](const FakeOllama::Request&, Reply& r) { return manyLines(big, r); };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    onRequest = heavy;
    root = net::Context::Background(ioc.get_executor());
    const int fdsBefore = openFds();
    {
      // The first session's script outlives this scope by a few turns of the loop: what it touches
      // after the fault lives on the heap.
      auto over = std::make_shared<bool>(false);
      int session = 0;
      std::vector<std::string> second;
      bool done = false;
      std::chrono::steady_clock::time_point failedAt, reconnectedAt;
      FakeBroker broker(ioc.get_executor(), [&, over](FakeBroker::Peer& p) -> asio::awaitable<void> {
        const int n = ++session;
        if (!co_await greet(p, R"({"max_concurrency":2})")) co_return;
        if (n == 1) {
          for (const char* id : {"a", "b"}) {
            const std::string msg = req(id);
            co_await p.Send(msg);
          }
          co_await p.ReadFor(2s);  // streaming has begun
          failedAt = std::chrono::steady_clock::now();
          c.fail(p);
          // A stalled broker holds on: the agent must give up on its own.
          for (int i = 0; i < 400 && !*over; ++i) co_await p.Pause(50ms);
          co_return;
        }
        reconnectedAt = std::chrono::steady_clock::now();
        onRequest = FakeOllama::Stream({FakeOllama::DoneLine("llama3:8b", 1, 2, 3, 4)});
        for (const char* id : {"c", "d"}) {
          const std::string msg = req(id);
          co_await p.Send(msg);
        }
        auto first = co_await untilFinal(p, "c");
        auto rest = co_await untilFinal(p, "d");
        second.insert(second.end(), first.begin(), first.end());
        second.insert(second.end(), rest.begin(), rest.end());
        done = true;
        co_await p.Close(1000, "");
      });
      runLoopUntil(
          broker, [&] { return done; }, 20s);
      *over = true;
      ioc.run_for(100ms);
      EXPECT_TRUE(logs.HasPrefix(c.logged));
      EXPECT_LT(reconnectedAt - failedAt, 5s);
      // Both requests of the new session were admitted and ended: no slot of the old one leaked.
      int ends = 0;
      for (const auto& m : second) {
        EXPECT_NE(member(m, "code"), "overloaded") << m;
        ends += member(m, "t") == "end";
      }
      EXPECT_EQ(ends, 2);
      for (int i = 0; i < 300 && ollamaFake.openConnections() != 0; ++i) ioc.run_for(10ms);
      EXPECT_EQ(ollamaFake.openConnections(), 0u);
    }
    ioc.run_for(50ms);
    EXPECT_EQ(openFds(), fdsBefore);
  }
}

// The model server fails mid-answer: the broker gets the lines read so far and then the request's
// final message, the slot is free for the next request and the connection to the model server is gone.
TEST_F(LoopFaults, ModelServerFaultsReachTheBrokerAndFreeTheSlot) {
  struct Case {
    std::string name;
    FakeOllama::Handler ollama;
    std::size_t chunks;
    std::string final;  // the final message without its line feed; a trailing '*' makes it a prefix
  };
  const Case kCases[] = {
      {"reset mid-stream", twoLinesThen([](Reply& r) -> asio::awaitable<void> {
         if (co_await r.Pause(20ms)) r.Reset();
       }),
       2, R"({"t":"err","id":"x","code":"ollama_error","message":"ollama response: *)"},
      {"stall in the middle of a line", twoLinesThen([](Reply& r) -> asio::awaitable<void> {
         if (co_await r.Send(R"({"model":"llama3:8b","mess)")) co_await r.Hold();
       }),
       2, R"({"t":"err","id":"x","code":"timeout","message":"ollama response: context deadline exceeded"})"},
      {"line over 4 MiB", twoLinesThen([](Reply& r) -> asio::awaitable<void> {
         const std::string huge(4 * 1024 * 1024 + 10, 'z');
         if (co_await r.Send(huge)) co_await r.Hold();
       }),
       2,
       R"j({"t":"err","id":"x","code":"ollama_error","message":"ollama response: line too long (over 4 MiB with its line end)"})j"},
      {"closed without the body's last chunk",
       twoLinesThen([](Reply&) -> asio::awaitable<void> { co_return; }), 2,
       R"({"t":"err","id":"x","code":"ollama_error","message":"ollama response: partial message"})"},
      {"body ends without a done line",
       twoLinesThen([](Reply& r) -> asio::awaitable<void> { co_await r.Finish(); }), 2,
       R"({"t":"end","id":"x","usage":{"prompt_tokens":0,"eval_tokens":0,"total_duration_ns":0,"eval_duration_ns":0}})"},
      {"last line without its line feed", twoLinesThen([](Reply& r) -> asio::awaitable<void> {
         const std::string last = FakeOllama::DoneLine("llama3:8b", 5, 6, 7, 8);
         if (co_await r.Send(last)) co_await r.Finish();
       }),
       3,
       R"({"t":"end","id":"x","usage":{"prompt_tokens":5,"eval_tokens":6,"total_duration_ns":7,"eval_duration_ns":8}})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fdsBefore = openFds();
    {
      std::vector<std::string> got, after;
      FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
        // Only the stalled line waits for the request deadline; the others get room for a slow
        // (sanitized, loaded) machine to move 4 MiB.
        const bool stalls = c.final.find("\"timeout\"") != std::string::npos;
        const std::string welcome = stalls ? R"({"max_concurrency":1,"req_timeout_ms":500})"
                                           : R"({"max_concurrency":1,"req_timeout_ms":15000})";
        if (!co_await greet(p, welcome)) co_return;
        onRequest = c.ollama;
        const std::string first = req("x");
        co_await p.Send(first);
        got = co_await untilFinal(p, "x");
        // With one slot, this request is admitted only if the failed one gave its slot back.
        onRequest = FakeOllama::Stream({FakeOllama::DoneLine("llama3:8b", 1, 1, 1, 1)});
        const std::string next = req("y");
        co_await p.Send(next);
        after = co_await untilFinal(p, "y");
        co_await p.Close(1000, "");
      });
      serve(broker, 20s);
      ASSERT_EQ(got.size(), c.chunks + 1);
      for (std::size_t i = 0; i < c.chunks; ++i) EXPECT_EQ(member(got[i], "t"), "chunk");
      std::string final = got.back();
      ASSERT_FALSE(final.empty());
      final.pop_back();
      if (c.final.ends_with('*')) {
        EXPECT_EQ(final.rfind(c.final.substr(0, c.final.size() - 1), 0), 0u) << final;
      } else {
        EXPECT_EQ(final, c.final);
      }
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(member(after.back(), "t"), "end") << after.back();
      for (int i = 0; i < 300 && ollamaFake.openConnections() != 0; ++i) ioc.run_for(10ms);
      EXPECT_EQ(ollamaFake.openConnections(), 0u);
    }
    ioc.run_for(20ms);
    EXPECT_EQ(openFds(), fdsBefore);
  }
}

}  // namespace
}  // namespace halvex::testing
