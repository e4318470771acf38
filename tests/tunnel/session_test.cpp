/*
 * Drives one agent session, or the reconnecting loop, against a FakeBroker whose handler plays the
 * broker's side. The tests check the exact hello bytes, how welcomes are read, ping and heartbeat
 * replies, the message size limit, close codes, the upgrade request, dial failures, redirects, TLS
 * checks, token hooks and cancellation. Each handler runs on the fixture's loop and records what
 * it saw into locals, which the test asserts on after serve or runLoopUntil returns. Table cases
 * build a fresh broker in each iteration, so no handler state carries over between cases.
 */
#include <openssl/x509.h>

#include <set>

#include "fixture.h"

namespace halvex::testing {
namespace {

using Session = TunnelFixture;

const std::string kHelloHead =
    R"({"t":"hello","protocol":1,"token":"tok-1","agent_id":"agent-7","agent_version":"1.0.0","capabilities":{"models":)";
const std::string kHelloTail = R"(,"gpu":"rtx \u003c4090\u003e","vram_mb":0,"max_concurrency":1}})"
                               "\n";

TEST_F(Session, HelloBytesAndWelcomeFixUps) {
  struct Case {
    std::string name, welcome, connected;
  };
  const Case kCases[] = {
      {"full", R"({"t":"welcome","session":"s-1","max_concurrency":3,"heartbeat_ms":0})",
       "connected: session=s-1 max_concurrency=3"},
      {"zero concurrency", R"({"session":"s-2","max_concurrency":0})",
       "connected: session=s-2 max_concurrency=1"},
      {"negative concurrency", R"({"session":"s-3","max_concurrency":-4})",
       "connected: session=s-3 max_concurrency=1"},
      {"empty welcome", R"({})", "connected: session= max_concurrency=1"},
      {"any t, even ping", R"({"t":"ping","session":"s-5"})", "connected: session=s-5 max_concurrency=1"},
      {"null welcome", "null", "connected: session= max_concurrency=1"},
  };
  // The duplicate and the empty name are sent as given, in order.
  models = {"llama3:8b", "llama3:8b", ""};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string hello;
    std::vector<std::string> after;
    FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
      // A welcome is accepted whatever its t. Null or missing fields fall back: a max_concurrency
      // of zero or below becomes 1, and a missing session is logged as empty.
      if (!co_await greet(p, c.welcome, &hello)) co_return;
      // The welcome is not answered, not even a welcome that says ping.
      while (auto m = co_await p.ReadFor(150ms)) after.push_back(m->text);
      co_await p.Close(1000, "bye");
    });
    // The close status is 1000 because the handler closes with that code once 150 ms pass without
    // a message.
    Error err = serve(broker);
    EXPECT_EQ(hello, kHelloHead + R"(["llama3:8b","llama3:8b",""])" + kHelloTail);
    EXPECT_TRUE(logs.Has(c.connected));
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(err.closeStatus, 1000);
  }
}

TEST_F(Session, ModelsNullWhenOllamaIsDownAndEmptyWhenItHasNone) {
  std::string hello;
  auto handler = [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    if (co_await greet(p, "{}", &hello)) co_await p.Close(1000, "");
  };
  // An empty list gives [] in the hello, not null, and logs no warning.
  models = {};
  {
    // Scoped so that this broker is gone before the second one starts.
    FakeBroker broker(ioc.get_executor(), handler);
    serve(broker);
    EXPECT_EQ(hello, kHelloHead + "[]" + kHelloTail);
    EXPECT_FALSE(logs.HasPrefix("warning: could not list local models: "));
  }
  // With this client the listing fails, so the hello carries null and the warning is logged;
  // models() afterwards returns an empty list.
  agent::ollamaClient down(ioc.get_executor(), "127.0.0.1", 1);
  FakeBroker broker(ioc.get_executor(), handler);
  serveUrl(broker.url(), down);
  EXPECT_EQ(hello, kHelloHead + "null" + kHelloTail);
  EXPECT_TRUE(logs.HasPrefix("warning: could not list local models: "));
  EXPECT_TRUE(down.models()->empty());
}

TEST_F(Session, PingsAreAnsweredWithoutIdTextOrBinary) {
  std::vector<std::string> got;
  std::vector<std::string> protocolPongs;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    if (!co_await greet(p, "{}")) co_return;
    // Three of these messages get a text pong: the ping with an id, the binary ping and the one
    // keyed T. The reply never echoes the id.
    co_await p.Send(R"({"t":"ping","id":"x1"})");
    co_await p.Send(R"({"t":"ping"})", /*binary=*/true);
    co_await p.Send(R"({"T":"ping"})");     // key matched without case
    co_await p.Send(R"({"t":"PING"})");     // kind compared exactly: ignored
    co_await p.Send(R"({"t":"pong"})");     // ignored
    co_await p.Send(R"({"t":"mystery"})");  // ignored
    co_await p.Send(R"([1,2)");             // undecodable: ignored
    // A cancel for an unknown id draws no reply.
    co_await p.Send(R"({"t":"cancel","id":"nobody"})");
    // A protocol-level ping, whose pong must carry the same payload; pongs() collects those
    // payloads.
    co_await p.Ping("abc");
    while (auto m = co_await p.ReadFor(300ms)) got.push_back(m->text);
    protocolPongs = p.pongs();
    co_await p.Close(1000, "");
  });
  serve(broker);
  EXPECT_EQ(got,
            (std::vector<std::string>{"{\"t\":\"pong\"}\n", "{\"t\":\"pong\"}\n", "{\"t\":\"pong\"}\n"}));
  EXPECT_EQ(protocolPongs, std::vector<std::string>{"abc"});
}

TEST_F(Session, HeartbeatPingsAtTheWelcomeInterval) {
  std::vector<std::chrono::steady_clock::time_point> pings;
  std::chrono::steady_clock::time_point welcomed;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    // With an interval of 100 ms, the three pings should come no sooner than about 100, 200 and
    // 300 ms after the welcome. The bounds below allow 10 ms of slack per interval.
    if (!co_await greet(p, R"({"heartbeat_ms":100})")) co_return;
    welcomed = std::chrono::steady_clock::now();
    // Stops after three pings, or when 2 s pass with no message.
    while (pings.size() < 3) {
      auto m = co_await p.ReadFor(2s);
      if (!m) break;
      EXPECT_EQ(m->text, "{\"t\":\"ping\"}\n");
      pings.push_back(std::chrono::steady_clock::now());
    }
    co_await p.Close(1000, "");
  });
  serve(broker);
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_GE(pings[0] - welcomed, 90ms);  // none at once
  EXPECT_GE(pings[2] - pings[0], 180ms);
}

TEST_F(Session, MessageSizeLimitBothSides) {
  std::vector<std::string> answers;
  int closeCode = 0;
  std::string closeReason;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    if (!co_await greet(p, "{}")) co_return;
    // Exactly the limit: read (and ignored as JSON), the session goes on.
    std::string atLimit = R"({"t":"ping","pad":")";
    // The padding length is the limit minus the head and the two closing characters, so the whole
    // message is exactly 8388608 bytes.
    atLimit += std::string(8388608 - atLimit.size() - 2, 'a') + "\"}";
    EXPECT_EQ(atLimit.size(), 8388608u);
    co_await p.Send(atLimit);
    if (auto m = co_await p.ReadFor(5s)) answers.push_back(m->text);
    // One byte more ends the session with 1009.
    std::string over(8388609, ' ');
    co_await p.Send(over);
    auto m = co_await p.ReadFor(5s);
    EXPECT_FALSE(m);
    closeCode = p.closeCode();
    closeReason = p.closeReason();
  });
  // The 20 s limit leaves room for sending two messages of about 8 MB each.
  Error err = serve(broker, 20s);
  EXPECT_EQ(answers, std::vector<std::string>{"{\"t\":\"pong\"}\n"});
  EXPECT_EQ(closeCode, 1009);
  EXPECT_EQ(closeReason, "read limited at 8388609 bytes");
  // The agent's error carries the same reason it sent in the close frame.
  EXPECT_NE(err.text.find("read limited at 8388609 bytes"), std::string::npos);
}

TEST_F(Session, CloseCodesTheBrokerSees) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(FakeBroker::Peer&)> misbehave;
    int code;
    std::string reason;
  };
  const Case kCases[] = {
      {"undecodable welcome",
       [](FakeBroker::Peer& p) -> asio::awaitable<void> {
         co_await p.Read();
         co_await p.Send("welcome!");
       },
       1007, "failed to unmarshal JSON"},
      {"welcome with a wrong type",
       [](FakeBroker::Peer& p) -> asio::awaitable<void> {
         co_await p.Read();
         co_await p.Send(R"({"max_concurrency":"2"})");
       },
       1007, "failed to unmarshal JSON"},
      {"reserved bit set",
       [](FakeBroker::Peer& p) -> asio::awaitable<void> {
         if (!co_await greet(p, "{}")) co_return;
         // Raw frames bypass the fake's framing, so the agent receives exactly these bytes.
         co_await p.SendRaw(
             std::string_view("\xC1\x01"
                              "a",
                              3));
       },
       1002, ""},
      {"unknown opcode",
       [](FakeBroker::Peer& p) -> asio::awaitable<void> {
         if (!co_await greet(p, "{}")) co_return;
         co_await p.SendRaw(std::string_view("\x83\x00", 2));
       },
       1002, ""},
      {"continuation without a start",
       [](FakeBroker::Peer& p) -> asio::awaitable<void> {
         if (!co_await greet(p, "{}")) co_return;
         co_await p.SendRaw(
             std::string_view("\x80\x01"
                              "a",
                              3));
       },
       1002, ""},
      {"broker close echoed",
       [](FakeBroker::Peer& p) -> asio::awaitable<void> {
         if (!co_await greet(p, "{}")) co_return;
         co_await p.Close(4401, "token expired");
       },
       4401, "token expired"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int code = 0;
    std::string reason;
    FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
      co_await c.misbehave(p);
      // A negative closeCode means no close frame has arrived yet. Reads go on until one arrives
      // or 3 s pass with nothing.
      while (p.closeCode() < 0 && (co_await p.ReadFor(3s))) {
      }
      code = p.closeCode();
      reason = p.closeReason();
    });
    Error err = serve(broker);
    EXPECT_EQ(code, c.code);
    // For protocol errors only the code is checked, so any reason is accepted.
    if (!c.reason.empty()) {
      EXPECT_EQ(reason, c.reason);
    }
    // Only the echoed broker close must also surface as the session's close status.
    if (c.code == 4401) {
      EXPECT_EQ(err.closeStatus, 4401);
    }
  }
}

TEST_F(Session, UpgradeCarriesOnlyStandardHeaders) {
  std::vector<std::pair<std::string, std::string>> headers;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    // The upgrade headers are captured first, and the session is then closed at once.
    headers = p.upgradeHeaders();
    co_await p.Close(1000, "");
  });
  serve(broker);
  // Names go into a set, so the checks below see only whether a header is present, not whether it
  // repeats.
  std::set<std::string> names;
  for (const auto& [k, v] : headers) names.insert(k);
  for (const char* forbidden :
       {"sec-websocket-protocol", "sec-websocket-extensions", "authorization", "cookie"})
    EXPECT_EQ(names.count(forbidden), 0u) << forbidden;
  for (const char* required : {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"})
    EXPECT_EQ(names.count(required), 1u) << required;
}

TEST_F(Session, DialFailures) {
  struct Case {
    std::string name;
    FakeBroker::Upgrade upgrade;
    std::string errorPart;
  };
  const Case kCases[] = {
      {"status other than 101", FakeBroker::Upgrade::status403, "101 but got 403"},
      {"unoffered subprotocol", FakeBroker::Upgrade::subprotocol, "subprotocol"},
      {"unoffered extension", FakeBroker::Upgrade::extension, "extension"},
      {"upgrade never answered", FakeBroker::Upgrade::stall, "context deadline exceeded"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the stalled upgrade waits for the limit; the others get room for a loaded machine.
    const bool stalls = c.upgrade == FakeBroker::Upgrade::stall;
    timing.dialLimit = stalls ? 300ms : 10s;
    bool sessionRan = false;
    FakeBroker::Options opts;
    opts.upgrade = c.upgrade;
    FakeBroker broker(
        ioc.get_executor(),
        [&](FakeBroker::Peer&) -> asio::awaitable<void> {
          sessionRan = true;
          co_return;
        },
        opts);
    const auto start = std::chrono::steady_clock::now();
    Error err = serve(broker);
    EXPECT_NE(err.text.find(c.errorPart), std::string::npos) << err.text;
    if (stalls) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    // requestCount is cumulative across cases, so every case must leave it at zero.
    EXPECT_EQ(ollamaFake.requestCount(), 0u);  // nothing happens before the dial succeeded
  }
}

TEST_F(Session, RedirectsAreFollowed) {
  bool reached = false;
  FakeBroker target(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    reached = true;
    co_await p.Close(1000, "");
  });
  FakeBroker::Options hop2;
  hop2.upgrade = FakeBroker::Upgrade::redirect;
  hop2.redirectTo = "http://127.0.0.1:" + std::to_string(target.port()) + "/agent";
  // Redirecting brokers have no handler and only answer the upgrade with a redirect.
  FakeBroker second(ioc.get_executor(), nullptr, hop2);
  FakeBroker::Options hop1;
  hop1.upgrade = FakeBroker::Upgrade::redirect;
  hop1.redirectTo = second.url();
  FakeBroker first(ioc.get_executor(), nullptr, hop1);
  Error err = serve(first);
  EXPECT_TRUE(reached) << err.text;
  // Each redirecting broker was contacted once, so no hop was retried or skipped.
  EXPECT_EQ(first.connections(), 1u);
  EXPECT_EQ(second.connections(), 1u);
}

TEST_F(Session, TlsRequiresTrustedCertForTheHostAndTls13) {
  const auto& certs = fakes::testCerts();
  X509_STORE* store = X509_STORE_new();
  ASSERT_EQ(X509_STORE_load_file(store, certs.caFile.c_str()), 1);
  // cfg.RootCAs takes ownership of the store and frees it with X509_STORE_free.
  cfg.RootCAs.reset(store, X509_STORE_free);
  struct Case {
    std::string name, host, cert, key;
    bool tls12Only;
    bool ok;
  };
  const Case kCases[] = {
      {"trusted, by name", "localhost", certs.certFile, certs.keyFile, false, true},
      {"trusted, by address", "127.0.0.1", certs.certFile, certs.keyFile, false, true},
      {"certificate for another host", "localhost", certs.otherCertFile, certs.otherKeyFile, false, false},
      {"TLS 1.2 only", "localhost", certs.certFile, certs.keyFile, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool reached = false;
    FakeBroker::Options opts;
    opts.tls = true;
    opts.certFile = c.cert;
    opts.keyFile = c.key;
    opts.tls12Only = c.tls12Only;
    FakeBroker broker(
        ioc.get_executor(),
        [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
          reached = true;
          co_await p.Close(1000, "");
        },
        opts);
    // url(host) puts that name or address in the URL, and the certificate must match it.
    Error err = serveUrl(broker.url(c.host), ollama);
    EXPECT_EQ(reached, c.ok) << err.text;
  }
  // Without the test CA among the roots, the same broker is refused.
  cfg.RootCAs.reset();
  FakeBroker::Options opts;
  opts.tls = true;
  opts.certFile = certs.certFile;
  opts.keyFile = certs.keyFile;
  bool reached = false;
  FakeBroker broker(
      ioc.get_executor(),
      [&](FakeBroker::Peer&) -> asio::awaitable<void> {
        reached = true;
        co_return;
      },
      opts);
  Error err = serveUrl(broker.url("localhost"), ollama);
  EXPECT_FALSE(reached);
  EXPECT_NE(err.text.find("tls handshake"), std::string::npos) << err.text;
}

// Token hooks that count their calls.
struct CountingHooks : agent::TokenHooks {
  int access = 0, refresh = 0;
  bool failAccess = false;
  // Counts each call and fails only when failAccess is set.
  asio::awaitable<Status> Access(net::ContextPtr) override {
    ++access;
    if (failAccess) co_return Error("no token today");
    co_return Status{};
  }
  // Always fails, so the loop must carry on after a refresh error, which it logs.
  asio::awaitable<Status> Refresh(net::ContextPtr) override {
    ++refresh;
    co_return Error("auth down");
  }
};

TEST_F(Session, LoopBacksOffAndRefreshesOnlyAfter4401) {
  CountingHooks hooks;
  cfg.TokenMgr = &hooks;
  // Sessions past the seventh reuse the last entry, 1000, through the clamp below. Each of the two
  // 4401 closes should cause one refresh.
  std::vector<int> closes = {4401, 1000, 4401, 1000, 1000, 1000, 1000};
  std::size_t sessions = 0;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    const int code = closes[std::min(sessions++, closes.size() - 1)];
    if (co_await greet(p, "{}")) co_await p.Close(static_cast<std::uint16_t>(code), "");
  });
  // The token for a hello is taken after the dial, so the seventh arrival alone does not mean it was.
  runLoopUntil(broker, [&] { return broker.connections() >= 7 && hooks.access >= 7; });
  EXPECT_EQ(hooks.refresh, 2);
  EXPECT_GE(hooks.access, 7);
  EXPECT_TRUE(logs.Has("token refresh failed: auth down"));
  auto at = broker.arrivals();
  ASSERT_GE(at.size(), 7u);
  // Waits of 20, 40, 80, 160, 160 ms, never reset by the successful sessions in between.
  const std::chrono::milliseconds minimum[] = {20ms, 40ms, 80ms, 160ms, 160ms, 160ms};
  // Seven arrivals give six gaps. Each gap must be at least the backoff then in force, doubling
  // from 20 ms and capped at 160 ms.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_GE(at[i + 1] - at[i], minimum[i]) << "wait " << i;
}

TEST_F(Session, FailedAccessSendsNothing) {
  CountingHooks hooks;
  hooks.failAccess = true;
  cfg.TokenMgr = &hooks;
  // Starts as true, so the test also fails if no connection ever reached the handler.
  bool gotMessage = true;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    gotMessage = (co_await p.ReadFor(2s)).has_value();
  });
  Error err = serve(broker);
  // The hook's error is returned unchanged.
  EXPECT_EQ(err.text, "no token today");
  EXPECT_FALSE(gotMessage);
  // No request reached the fake Ollama, so the models were never listed.
  EXPECT_EQ(ollamaFake.requestCount(), 0u);
}

TEST_F(Session, RootEndingDuringAWaitStopsTheLoopPromptly) {
  // After the first session closes, the loop sits in a one-hour backoff. runLoopUntil then cancels
  // root and needs the loop to return within 2 s.
  timing.backoffInitial = 1h;
  FakeBroker broker(ioc.get_executor(),
                    [&](FakeBroker::Peer& p) -> asio::awaitable<void> { co_await p.Close(1000, ""); });
  runLoopUntil(broker, [&] { return logs.HasPrefix("tunnel closed: "); });
}

TEST_F(Session, RootEndingDuringASessionDropsItWithoutCloseFrame) {
  int code = 0;
  bool ended = false;
  FakeBroker broker(ioc.get_executor(), [&](FakeBroker::Peer& p) -> asio::awaitable<void> {
    if (!co_await greet(p, "{}")) co_return;
    // Blocks until the agent drops the connection or 10 s pass.
    co_await p.ReadFor(10s);
    code = p.closeCode();
    ended = true;
  });
  runLoopUntil(broker, [&] { return logs.HasPrefix("connected: "); });
  // Gives the handler up to 1 s of loop time to see the drop.
  for (int i = 0; i < 100 && !ended; ++i) ioc.run_for(10ms);
  EXPECT_TRUE(ended);
  // -1 means that no close frame came before the connection ended.
  EXPECT_EQ(code, -1);
  // No reconnection followed once root had ended.
  EXPECT_EQ(broker.connections(), 1u);
  EXPECT_TRUE(logs.HasPrefix("tunnel closed: "));
}

}  // namespace
}  // namespace halvex::testing
