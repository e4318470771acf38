#pragma once

#include <chrono>

namespace halvex::net {

using namespace std::chrono_literals;

// Every fixed duration of the agent in one place, so tests can run them shortened.
// The executable always uses these defaults.
struct Timing {
  std::chrono::nanoseconds backoffInitial = 1s;
  std::chrono::nanoseconds backoffMax = 30s;
  std::chrono::nanoseconds dialLimit = 15s;
  std::chrono::nanoseconds writeLimit = 10s;
  std::chrono::nanoseconds pongLimit = 5s;
  std::chrono::nanoseconds closeWait = 5s;
  std::chrono::nanoseconds heartbeatDefault = 20s;
  std::chrono::nanoseconds requestDefault = 120s;
  std::chrono::nanoseconds listModelsLimit = 5s;
  std::chrono::nanoseconds authLimit = 15s;
  std::chrono::nanoseconds downloadLimit = 300s;
  std::chrono::nanoseconds updatePeriod = 6h;
  std::chrono::nanoseconds updateCheckLimit = 10min;
};

}  // namespace halvex::net
