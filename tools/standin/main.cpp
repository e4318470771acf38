// halvex-standin-ollama: a stand-in for the Ollama server, so the agent's whole road can be shown on a
// machine that has no model.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/standin/standin.h"

namespace asio = boost::asio;
using halvex::standin::Options;
using halvex::standin::Server;

namespace {

constexpr std::string_view kUsage =
    "usage: halvex-standin-ollama [--port N] [--model NAME] [--token-ms N]\n"
    "\n"
    "A stand-in for the Ollama server on 127.0.0.1, for demos on machines without a model. It answers\n"
    "/api/tags with one model and streams a short canned answer to /api/chat and /api/generate in\n"
    "Ollama's shapes; /api/embeddings gets a made-up vector. Every answer says it is a stand-in.\n"
    "\n"
    "  --port N       port to listen on (default 11434, Ollama's; 0 picks a free one)\n"
    "  --model NAME   the one model it lists (default halvex-standin:latest)\n"
    "  --token-ms N   milliseconds between streamed tokens (default 40, about 25 tokens/s)\n";

// Prints the reason and the usage to stderr, then exits with 2.
[[noreturn]] void usageError(const std::string& why) {
  std::fprintf(stderr, "halvex-standin-ollama: %s\n%s", why.c_str(), kUsage.data());
  std::exit(2);
}

// The whole text must parse and lie within [lo, hi]; the error message states that range, for
// example "--token-ms needs a number from 0 to 60000".
std::int64_t number(std::string_view flag, std::string_view text, std::int64_t lo, std::int64_t hi) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi) {
    usageError(std::string(flag) + " needs a number from " + std::to_string(lo) + " to " +
               std::to_string(hi));
  }
  return v;
}

// Every argument must be a flag, given as "--flag=value" or "--flag value"; a bare word is refused
// rather than treated as a prompt.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    }
    if (!arg.starts_with("--")) usageError("unknown argument " + std::string(arg));
    std::string_view flag = arg, value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      flag = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= argc) usageError(std::string(flag) + " needs a value");
      value = argv[++i];
    }
    if (flag == "--port") {
      // number() has already checked the range 0 to 65535, so the narrowing cast cannot wrap.
      o.port = static_cast<std::uint16_t>(number(flag, value, 0, 65535));
    } else if (flag == "--model") {
      // An empty name is refused here; a non-empty name without a tag gets ":latest" added by the
      // Server constructor.
      if (value.empty()) usageError("--model needs a name");
      o.model = value;
    } else if (flag == "--token-ms") {
      // A value of 0 means no pause between tokens, and the pause before the answer becomes zero
      // as well.
      o.tokenGap = std::chrono::milliseconds(number(flag, value, 0, 60000));
    } else {
      usageError("unknown argument " + std::string(arg));
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parse(argc, argv);
  // A single thread runs this context, and every connection is served on it.
  asio::io_context ioc(1);
  auto write = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  std::unique_ptr<Server> server;
  try {
    // The constructor binds at once and throws system_error on failure, which is reported with
    // exit status 1.
    server = std::make_unique<Server>(ioc.get_executor(), opts, write);
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "halvex-standin-ollama: cannot listen on 127.0.0.1:%u: %s\n", opts.port,
                 e.code().message().c_str());
    return 1;
  }
  // With the default 40 ms gap this gives "25.0 tokens/s"; a gap of 0 keeps the default text and
  // so avoids dividing by zero.
  const auto gap = opts.tokenGap.count();
  char rate[64] = "as fast as it can";
  if (gap > 0) std::snprintf(rate, sizeof rate, "%.1f tokens/s", 1000.0 / static_cast<double>(gap));
  // Port() reads the bound socket, so with --port 0 the printed address shows the chosen port.
  write("halvex-standin-ollama: STAND-IN for Ollama on http://127.0.0.1:" + std::to_string(server->Port()) +
        ": not a model; it streams a canned answer from \"" + opts.model + "\" at " + rate + "\n");

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    // A signal stops the loop, main returns 0, and the server is destroyed as main unwinds.
    if (!ec) ioc.stop();
  });
  ioc.run();
  return 0;
}
