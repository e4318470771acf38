/*
 * Checks msToNs, which turns milliseconds into nanoseconds with signed 64-bit wraparound, and
 * SlotSet, whose TryTake fails instead of waiting once its capacity is used.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "agent/tunnel.h"

namespace halvex::agent {
namespace {

TEST(MsToNs, WrapsLikeSigned64BitArithmetic) {
  struct Case {
    std::int64_t ms, ns;
  };
  // INT64_MIN is -2^63, and 10^6 is 2^6 times 15625, so the product is a multiple of 2^64 and
  // wraps to 0.
  const Case kCases[] = {
      {0, 0},
      {1500, 1500000000},
      {-1, -1000000},
      {9223372036854, 9223372036854000000},
      // Beyond the range the product wraps instead of being undefined.
      {9223372036855, static_cast<std::int64_t>(9223372036855ull * 1000000ull)},
      {INT64_MAX, static_cast<std::int64_t>(static_cast<std::uint64_t>(INT64_MAX) * 1000000ull)},
      {INT64_MIN, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(msToNs(c.ms), c.ns);
  }
}

TEST(SlotSet, NeverWaitsAndCostsNothingForHugeCapacities) {
  SlotSet s(1000000000);
  EXPECT_TRUE(s.TryTake());
  EXPECT_EQ(s.Used(), 1);
  SlotSet one(1);
  EXPECT_TRUE(one.TryTake());
  EXPECT_FALSE(one.TryTake());
  one.Give();
  EXPECT_TRUE(one.TryTake());
}

}  // namespace
}  // namespace halvex::agent
