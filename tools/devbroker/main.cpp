// halvex-devbroker: a broker on this machine for trying an agent against, by hand or from scripts.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "tools/devbroker/broker.h"

namespace asio = boost::asio;
using halvex::devbroker::Broker;
using halvex::devbroker::Options;

namespace {

constexpr std::string_view kUsage =
    "usage: halvex-devbroker [flags] [prompt ...]\n"
    "\n"
    "A broker on 127.0.0.1 for trying a Halvex agent on this machine. Start the agent with\n"
    "HX_BROKER_URL=ws://127.0.0.1:<port>/agent and any HX_ACCESS_TOKEN. The prompts given here are sent\n"
    "one after another once the agent is connected; lines typed on standard input are sent at once.\n"
    "When standard input ends, the broker exits after the last answer (status 0 when every request\n"
    "ended with its usage, 1 otherwise).\n"
    "\n"
    "flags:\n"
    "  --port N               port to listen on (default 8765; 0 picks a free one)\n"
    "  --max-concurrency N    the welcome's max_concurrency (default 2)\n"
    "  --heartbeat-ms N       the welcome's heartbeat_ms (default 20000)\n"
    "  --req-timeout-ms N     the welcome's req_timeout_ms (default 120000)\n"
    "  --model NAME           the model to ask for (default: the first one the agent announces)\n"
    "  --op OP                chat, generate or embeddings (default chat)\n"
    "\n";

// Prints the reason and then the whole usage to stderr, and exits with 2, which stays apart from
// the broker's own 0 and 1 statuses; because it is noreturn, callers such as number() need no
// return after calling it.
[[noreturn]] void usageError(const std::string& why) {
  std::fprintf(stderr, "halvex-devbroker: %s\n%s", why.c_str(), kUsage.data());
  std::exit(2);
}

// The whole text must be consumed, so "" and "12x" are both refused; no range is checked here,
// which leaves ranges to callers such as --port.
std::int64_t number(std::string_view flag, std::string_view text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) usageError(std::string(flag) + " needs a number");
  return v;
}

// A flag takes its value either as "--flag=value" or as the next argument. Any argument not
// starting with "--" becomes a prompt, and prompts keep their order even when flags come between
// them. After "--", every argument is a prompt, even one that looks like a flag.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      std::puts(halvex::devbroker::CommandHelp().data());
      std::exit(0);
    }
    if (arg == "--") {
      for (++i; i < argc; ++i) o.prompts.emplace_back(argv[i]);
      break;
    }
    if (!arg.starts_with("--")) {
      o.prompts.emplace_back(arg);
      continue;
    }
    std::string_view flag = arg, value;
    // Splits at the first '=', so "--model=a=b" sets the model to "a=b".
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      flag = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      // A flag given last with no value exits here rather than reading past argv.
      if (i + 1 >= argc) usageError(std::string(flag) + " needs a value");
      value = argv[++i];
    }
    if (flag == "--port") {
      const auto port = number(flag, value);
      // The range is checked on the 64-bit value before narrowing, so 70000 is refused rather than
      // wrapping to 4464.
      if (port < 0 || port > 65535) usageError("--port is out of range");
      o.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--max-concurrency") {
      o.maxConcurrency = number(flag, value);
    } else if (flag == "--heartbeat-ms") {
      o.heartbeatMs = number(flag, value);
    } else if (flag == "--req-timeout-ms") {
      o.reqTimeoutMs = number(flag, value);
    } else if (flag == "--model") {
      o.model = value;
    } else if (flag == "--op") {
      o.op = value;
    } else {
      usageError("unknown flag " + std::string(flag));
    }
  }
  // An unknown op only draws a warning and is still sent, in the generate-shaped body that Payload
  // gives it.
  if (o.op != "chat" && o.op != "generate" && o.op != "embeddings") {
    std::fprintf(stderr, "halvex-devbroker: warning: %s is not an op the agent knows; it will refuse it\n",
                 o.op.c_str());
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parse(argc, argv);
  // A single thread runs this context, and every Broker call happens on it; the stdin reader
  // thread only posts work to it.
  asio::io_context ioc(1);
  int status = 0;
  auto write = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  // Stores the status and stops the loop, which makes ioc.run() return so main can leave with that
  // status.
  auto exit = [&](int s) {
    status = s;
    ioc.stop();
  };
  std::unique_ptr<Broker> broker;
  try {
    // The constructor starts listening at once and throws system_error when it cannot bind, so the
    // error is reported here with exit status 1.
    broker = std::make_unique<Broker>(ioc.get_executor(), opts, write, exit);
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "halvex-devbroker: cannot listen on 127.0.0.1:%u: %s\n", opts.port,
                 e.code().message().c_str());
    return 1;
  }
  // Port() asks the socket, so with --port 0 the printed URL shows the port that was actually
  // chosen.
  const std::string url = "ws://127.0.0.1:" + std::to_string(broker->Port()) + "/agent";
  write("halvex-devbroker: listening on " + url + "\n");
  write("run an agent with HX_BROKER_URL=" + url + " HX_ACCESS_TOKEN=<any text>\n");
  if (::isatty(0)) write("type a prompt and Enter to send it; /help lists the commands\n");

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // SIGINT and SIGTERM end the run with status 0 whatever state the requests are in; ec is set
  // when the wait is cancelled, and that case is ignored.
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) exit(0);
  });

  // Standard input may be a terminal, a pipe or /dev/null; a plain blocking reader copes with all of them.
  std::thread([&ioc, b = broker.get()] {
    // Each line is copied into its posted handler so it outlives the loop, and handlers run in
    // posting order; InputEnded is posted after the last line, so it always runs after every
    // Input.
    for (std::string line; std::getline(std::cin, line);) {
      asio::post(ioc, [b, line] { b->Input(line); });
    }
    asio::post(ioc, [b] { b->InputEnded(); });
  }).detach();

  ioc.run();
  // std::_Exit does not flush stdio, so pending output is flushed here first.
  std::fflush(stdout);
  // The reader thread may still be blocked on the terminal; leave without unwinding under it.
  std::_Exit(status);
}
