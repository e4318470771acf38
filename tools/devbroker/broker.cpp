/*
 * A development WebSocket broker on 127.0.0.1. It accepts agent connections, requires a hello as
 * the first message and answers it with a welcome, then sends prompts as request messages. The
 * prompts come from the options and from Input lines, and the broker prints streamed answer
 * chunks, end and error reports through the Output callback. The acceptor loop, one serve
 * coroutine per connection and one drain coroutine per writer share a single State through
 * shared_ptr. Only one session is current, and a newer welcomed connection replaces it. Prompts
 * wait in pending until a session is welcomed. Once input has ended, something was sent and
 * nothing is pending or in flight, finish sends a 1001 close and calls Exit with 0, or with 1
 * after any failure.
 */
#include "tools/devbroker/broker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <optional>

#include "tools/devbroker/messages.h"

namespace halvex::devbroker {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Awaiting with this token yields the error code in a tuple instead of throwing, so every await
// below checks ec itself.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// One item for the connection's single writer: a message, or a close frame when code is set.
struct Outgoing {
  std::string text;
  std::optional<std::uint16_t> close;
};

struct Session {
  explicit Session(tcp::socket sock) : ws(std::move(sock)) {}
  websocket::stream<beast::tcp_stream> ws;
  // Assigned in order, starting at 1, once a hello is valid; inflight entries use it to find the
  // requests a closed session loses.
  int number = 0;
  std::string name;
  std::string model;  // asked for when --model is not given
  // Set after the welcome is queued; pump only sends to a welcomed session.
  bool welcomed = false;
  bool ended = false;
  std::deque<Outgoing> outbox;
  // True while a drain coroutine runs, so at most one write is in progress on the stream.
  bool writing = false;
  // The status of the close frame already queued; send drops anything queued after it.
  std::optional<std::uint16_t> closeSent;
};

// The op and the session number of a request awaiting its answer, stored in inflight under the
// request id.
struct Flight {
  std::string op;
  int session = 0;
};

struct Prompt {
  std::string text;
  bool waitTurn = false;  // command-line prompts go one at a time
};

// Close statuses a peer may put on the wire (RFC 6455 7.4).
bool sendableClose(long code) {
  // For example 1000 and 4401 pass, while 1005, 1006 and 2000 do not.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

}  // namespace

// Held through shared_ptr by every coroutine and timer, so it outlives the Broker until they
// finish.
struct Broker::State : std::enable_shared_from_this<Broker::State> {
  State(asio::any_io_executor e, Options o, Output out, Exit exit)
      : ex(e), opts(std::move(o)), output(std::move(out)), exit(std::move(exit)), acceptor(e) {}

  asio::any_io_executor ex;
  Options opts;
  Output output;
  Exit exit;
  tcp::acceptor acceptor;
  std::shared_ptr<Session> current;
  int sessions = 0;
  int nextId = 1;
  std::deque<Prompt> pending;
  std::map<std::string, Flight> inflight;
  // The default target of /cancel.
  std::string lastSent;
  bool inputEnded = false;
  // finishIfDone requires it, so ending input before any request has gone out does not make the
  // broker exit.
  bool sentAny = false;
  bool finishing = false;
  bool exited = false;
  // Counts error answers and requests lost with their connection; any failure makes the exit
  // status 1.
  int failures = 0;
  // The answer text being streamed on the open line belongs to this request.
  bool lineOpen = false;
  std::string openId;

  // A line of its own, after the answer text on the open line if any.
  void say(std::string_view line) {
    std::string text;
    // After streamed text "Hel" with no newline, say("x") outputs "\nx\n", so the status line
    // never joins the answer text.
    if (lineOpen) text += '\n';
    lineOpen = false;
    text += line;
    text += '\n';
    output(text);
  }

  // Answer text as it arrives; a line begins with its request id.
  void stream(const std::string& id, const std::string& text) {
    // Empty text returns here, which makes text.back() below valid.
    if (text.empty()) return;
    std::string out;
    if (lineOpen && openId != id) out += '\n';
    // Example: stream("r1","Hel") outputs "[r1] Hel"; stream("r1","lo\n") outputs only "lo\n" and
    // closes the line; stream("r2","A") while r1 is open outputs "\n[r2] A".
    if (!lineOpen || openId != id) out += "[" + id + "] ";
    out += text;
    lineOpen = text.back() != '\n';
    openId = id;
    output(out);
  }

  void send(const std::shared_ptr<Session>& s, Outgoing item) {
    // Once a session has ended or a close is queued, later items are silently dropped.
    if (s->ended || s->closeSent) return;
    if (item.close) s->closeSent = item.close;
    s->outbox.push_back(std::move(item));
    // A running drain will pick up the new item, so a second writer is never started.
    if (s->writing) return;
    s->writing = true;
    asio::co_spawn(ex, drain(shared_from_this(), s), asio::detached);
  }

  static asio::awaitable<void> drain(std::shared_ptr<State> st, std::shared_ptr<Session> s) {
    while (!s->outbox.empty() && !s->ended) {
      Outgoing item = std::move(s->outbox.front());
      s->outbox.pop_front();
      // A close frame ends the drain; nothing after it is written.
      if (item.close) {
        websocket::close_reason reason(static_cast<websocket::close_code>(*item.close), item.text);
        co_await s->ws.async_close(reason, tuple);
        break;
      }
      s->ws.text(true);
      auto [ec, n] = co_await s->ws.async_write(asio::buffer(item.text), tuple);
      // A write error stops the drain; sessionEnded is left to the read loop in serve.
      if (ec) break;
    }
    s->writing = false;
    // When finishing, exit right after the close handshake instead of waiting for the two-second
    // timer.
    if (st->finishing && s->closeSent) st->done();
  }

  void pump() {
    while (current && current->welcomed && !pending.empty()) {
      // A prompt from the options holds the whole queue while any request is in flight; for
      // example, two option prompts become r1 and then r2 only after r1 ends.
      if (pending.front().waitTurn && !inflight.empty()) return;
      Prompt p = std::move(pending.front());
      pending.pop_front();
      const std::string id = "r" + std::to_string(nextId++);
      // The --model option wins over the first model the agent announced.
      const std::string& model = opts.model.empty() ? current->model : opts.model;
      if (model.empty())
        say("warning: the agent announced no model and --model is not given; asking for none");
      say("[" + id + "] " + opts.op + " -> " + (model.empty() ? "(no model)" : model) + ": " + p.text);
      const std::string payload = Payload(opts.op, model, p.text);
      // Recording the session lets sessionEnded report this request as lost if the connection
      // drops.
      inflight[id] = Flight{opts.op, current->number};
      lastSent = id;
      sentAny = true;
      send(current, Outgoing{ReqMessage(id, opts.op, payload), std::nullopt});
    }
  }

  void ended(const std::string& id, bool ok) {
    if (!ok) ++failures;
    // Erasing an unknown id is a no-op, so duplicate end or error messages only add output.
    inflight.erase(id);
    pump();
    finishIfDone();
  }

  void finishIfDone() {
    if (inputEnded && sentAny && pending.empty() && inflight.empty()) finish();
  }

  // Says goodbye to the agent with a close frame, then exits (at the latest a little later).
  void finish() {
    if (finishing) return;
    finishing = true;
    // With no live session there is no one to say goodbye to, so exit at once.
    if (!current || current->ended) return done();
    send(current, Outgoing{"the dev broker is done", 1001});
    auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::seconds(2));
    // The timer captures itself and the State; done() is idempotent, so whichever of the drain and
    // the timer comes first exits, and the other does nothing.
    timer->async_wait([self = shared_from_this(), timer](boost::system::error_code) { self->done(); });
  }

  void done() {
    if (exited) return;
    exited = true;
    // Terminates a streamed answer line that was still open.
    if (lineOpen) output("\n");
    lineOpen = false;
    exit(failures == 0 ? 0 : 1);
  }

  void handle(const std::shared_ptr<Session>& s, std::string_view text) {
    Incoming in = ParseIncoming(text);
    switch (in.kind) {
      case Incoming::Kind::chunk:
        stream(in.id, ChunkText(in.delta));
        break;
      case Incoming::Kind::end:
        say("[" + in.id + "] end: " + UsageText(in.usage));
        ended(in.id, true);
        break;
      case Incoming::Kind::err:
        say("[" + in.id + "] err " + in.code + ": " + in.message);
        ended(in.id, false);
        break;
      case Incoming::Kind::ping:
        send(s, Outgoing{PongMessage(), std::nullopt});
        break;
      case Incoming::Kind::pong:
        break;
      case Incoming::Kind::other:
        say("unexpected message from the agent: " +
            std::string(text.substr(0, text.find_last_not_of('\n') + 1)));
        break;
      case Incoming::Kind::invalid:
        say("undecodable message from the agent (" + in.error + ")");
        break;
    }
  }

  void sessionEnded(const std::shared_ptr<Session>& s, const boost::system::error_code& ec) {
    s->ended = true;
    std::string why;
    // The reason prefers the status this broker sent, then the agent's close status, then the read
    // error.
    if (s->closeSent) {
      why = "closed by this broker with status " + std::to_string(*s->closeSent);
    } else if (s->ws.reason().code != websocket::close_code::none) {
      why = "the agent closed with status " + std::to_string(s->ws.reason().code);
    } else {
      why = ec.message();
    }
    if (s->welcomed) say("agent disconnected from " + s->name + ": " + why);
    for (auto it = inflight.begin(); it != inflight.end();) {
      if (it->second.session != s->number) {
        ++it;
        continue;
      }
      say("[" + it->first + "] lost: the connection ended before the answer did");
      ++failures;
      // Every request of this session is counted as a failure and removed; requests of other
      // sessions stay.
      it = inflight.erase(it);
    }
    // A replaced session ending later does not clear its successor.
    if (current == s) current.reset();
    finishIfDone();
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket sock) {
    auto s = std::make_shared<Session>(std::move(sock));
    s->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, "halvex-devbroker"); }));
    auto [aec] = co_await s->ws.async_accept(tuple);
    if (aec) {
      st->say("a connection that is not a WebSocket upgrade was refused: " + aec.message());
      co_return;
    }
    beast::flat_buffer buf;
    auto [hec, hn] = co_await s->ws.async_read(buf, tuple);
    // A connection that fails before its first message is dropped without output.
    if (hec) co_return;
    const std::string first = beast::buffers_to_string(buf.data());
    auto hello = ParseHello(first);
    if (!hello) {
      st->say("not an agent: " + hello.error().text);
      websocket::close_reason reason(websocket::close_code::policy_error, "expected a hello");
      co_await s->ws.async_close(reason, tuple);
      co_return;
    }
    // No new session is accepted once the broker is finishing.
    if (st->finishing) co_return;
    s->number = ++st->sessions;
    s->name = "dev-" + std::to_string(s->number);
    if (hello->models && !hello->models->empty()) s->model = hello->models->front();
    st->say(DescribeHello(*hello));
    if (hello->protocol != proto::kProtocol) {
      st->say("warning: the agent speaks protocol " + std::to_string(hello->protocol) + ", this broker " +
              std::to_string(proto::kProtocol));
    }
    if (st->current && !st->current->ended) {
      st->say("the new connection replaces " + st->current->name);
      // The old session gets no close frame; its read fails, and its serve runs sessionEnded.
      beast::get_lowest_layer(st->current->ws).close();
    }
    st->current = s;
    WelcomeSettings w{s->name, st->opts.heartbeatMs, st->opts.maxConcurrency, st->opts.reqTimeoutMs};
    // Queued before welcomed is set and before pump runs, so the welcome precedes every request in
    // the outbox.
    st->send(s, Outgoing{WelcomeMessage(w), std::nullopt});
    st->say("welcome: session=" + w.session + " max_concurrency=" + std::to_string(w.maxConcurrency) +
            " heartbeat_ms=" + std::to_string(w.heartbeatMs) +
            " req_timeout_ms=" + std::to_string(w.reqTimeoutMs));
    s->welcomed = true;
    st->pump();
    for (;;) {
      buf.clear();
      auto [ec, n] = co_await s->ws.async_read(buf, tuple);
      if (ec) {
        st->sessionEnded(s, ec);
        co_return;
      }
      const std::string text = beast::buffers_to_string(buf.data());
      st->handle(s, text);
    }
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(tuple);
      if (ec) {
        // Errors while the acceptor is open are retried; closing it in ~Broker ends the loop.
        if (!st->acceptor.is_open()) co_return;
        continue;
      }
      boost::system::error_code ignored;
      // Messages are small and sent one at a time, so Nagle delays are switched off; failure to
      // set the option is ignored.
      sock.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(st->ex, serve(st, std::move(sock)), asio::detached);
    }
  }

  void command(std::string_view line) {
    const auto space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (word == "/help") {
      say(CommandHelp());
    } else if (word == "/quit") {
      finish();
    } else if (word == "/cancel") {
      const std::string id = rest.empty() ? lastSent : std::string(rest);
      if (!current) return say("no agent is connected");
      if (id.empty()) return say("no request to cancel");
      send(current, Outgoing{CancelMessage(id), std::nullopt});
      say("[" + id + "] cancel sent");
    } else if (word == "/close") {
      long code = 1000;
      if (!rest.empty()) {
        const auto end = rest.find(' ');
        const std::string_view digits = rest.substr(0, end);
        auto [p, err] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
        // The whole first word must parse as a number within sendableClose: "10x" and "1005" are
        // both refused.
        if (err != std::errc() || p != digits.data() + digits.size() || !sendableClose(code)) {
          return say("not a close status a broker may send: " + std::string(digits));
        }
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      }
      if (!current) return say("no agent is connected");
      say("closing " + current->name + " with status " + std::to_string(code));
      // The rest of the line, possibly empty, is the close reason.
      send(current, Outgoing{std::string(rest), static_cast<std::uint16_t>(code)});
    } else {
      say("unknown command " + std::string(word) + "; /help lists the commands");
    }
  }
};

std::string_view CommandHelp() {
  return "commands: a line of text is sent as a prompt at once;\n"
         "  /cancel [id]              cancel a request (default: the last one sent)\n"
         "  /close [code [reason]]    close the agent's connection (default 1000; 4401 asks for a new "
         "token)\n"
         "  /quit                     exit\n"
         "  /help                     this text";
}

// Listens on loopback only; Port() reports the port actually bound.
Broker::Broker(asio::any_io_executor ex, Options opts, Output out, Exit exit)
    : st_(std::make_shared<State>(ex, std::move(opts), std::move(out), std::move(exit))) {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), st_->opts.port);
  st_->acceptor.open(ep.protocol());
  st_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  st_->acceptor.bind(ep);
  st_->acceptor.listen();
  // Prompts from the options are moved into the queue with waitTurn set, so they go one at a time.
  for (auto& p : st_->opts.prompts) st_->pending.push_back(Prompt{std::move(p), true});
  st_->opts.prompts.clear();
  asio::co_spawn(ex, State::acceptLoop(st_), asio::detached);
}

Broker::~Broker() {
  boost::system::error_code ignored;
  st_->acceptor.close(ignored);
  // Closing the TCP socket makes the current serve's read fail, so that coroutine ends as well.
  if (st_->current) beast::get_lowest_layer(st_->current->ws).close();
}

std::uint16_t Broker::Port() const {
  return st_->acceptor.local_endpoint().port();
}

void Broker::Input(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  // Nothing is accepted once finishing, commands included.
  if (line.empty() || st_->finishing) return;
  if (line.front() == '/') return st_->command(line);
  // Typed prompts do not wait their turn; pump sends them at once if an agent is welcomed.
  st_->pending.push_back(Prompt{std::string(line), false});
  if (!st_->current) st_->say("queued until an agent connects");
  st_->pump();
}

void Broker::InputEnded() {
  st_->inputEnded = true;
  // May finish immediately if everything sent has already been answered.
  st_->finishIfDone();
}

}  // namespace halvex::devbroker
