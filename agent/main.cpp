#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/enroll.h"
#include "agent/notify.h"
#include "agent/ollama.h"
#include "agent/tunnel.h"
#include "agent/update.h"
#include "agent/version_cmd.h"
#include "base/build_info.h"
#include "base/log.h"
#include "net/context.h"

namespace asio = boost::asio;
using namespace halvex;

namespace {

// Ends root at the first SIGINT or SIGTERM and absorbs every later one until the set is cleared.
void watchSignals(asio::signal_set& signals, net::ContextPtr root) {
  signals.async_wait([&signals, root](boost::system::error_code ec, int) {
    if (ec) return;
    if (!root->Done()) agent::notify::Stopping();
    root->Cancel();
    watchSignals(signals, root);
  });
}

int runAgent() {
  log::UseUTC();
  log::Line(std::string("Halvex agent ") + build::kVersion + " starting");
  auto cfg = agent::loadConfig();

  // Never destroyed: the loop is stopped, not drained, and a blocking-pool thread may still be handing a
  // result back to it; the process ends right after.
  static auto* const loop = new asio::io_context(1);
  asio::io_context& ioc = *loop;
  agent::ollamaClient ollama(ioc.get_executor());
  auto root = net::Context::Background(ioc.get_executor());
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  watchSignals(signals, root);

  int status = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::shared_ptr<agent::tokenManager> tokens;  // cfg->TokenMgr points here for the whole run
        if (!cfg->Token().empty()) {
          log::Line("using static HX_ACCESS_TOKEN \xE2\x80\x94 dev mode, no enrollment/refresh");
        } else {
          // Token-manager mode: secret store, auth client, token manager, enrollment when not enrolled.
          auto started = co_await agent::StartTokenManager(root, cfg.get());
          if (!started) {
            log::Line("enrollment failed: " + started.error().text);
            status = 1;
            ioc.stop();
            co_return;
          }
          tokens = std::move(*started);
        }
        // The updater starts here when configured.
        agent::startUpdater(ioc.get_executor(), root, agent::newUpdater(agent::envOr("HX_UPDATE_URL", "")));
        agent::notify::Ready();
        co_await agent::runForever(root, *cfg, ollama);
        log::Line("agent stopped");
        ioc.stop();
      },
      asio::detached);
  ioc.run();
  // Back to the default handling of both signals before the process ends. They are blocked first: one
  // that comes in these last moments (the second of two quick Ctrl-Cs) stays pending and dies with the
  // process instead of turning a clean stop into a death by signal.
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &both, nullptr);
  signals.clear();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "-version") return agent::runVersion();
  if (command == "-enroll") return agent::runEnroll();
  return runAgent();
}
