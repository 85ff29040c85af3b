#include "runtime/memory.hpp"

#include <gtest/gtest.h>

#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace runtime {
namespace {

using testing::eventually;

// A runtime shut down with a trim still pending, started or not, must not
// keep the next runtime's requests from scheduling one.
TEST(TrimFreeMemorySoon, ARuntimeShutDownWithATrimPendingLeavesTheNextOneFreeToTrim) {
  ManualClock clock;
  for (int round = 0; round < 20; ++round) {
    {
      Runtime first(1);
      trim_free_memory_soon();
    }
    Runtime next(1);
    trim_free_memory_soon();
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; })) << "round " << round;
  }
}

}  // namespace
}  // namespace runtime
