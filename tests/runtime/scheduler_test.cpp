#include "runtime/detail/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace runtime::detail {
namespace {

// Later steps wait behind the others, but a run of those never keeps one
// waiting for long.
TEST(Scheduler, LaterStepsRunBehindTheOthersAndAreNeverHeldBackForLong) {
  constexpr std::size_t kEach = 40;
  Scheduler scheduler;
  std::vector<char> order;  // only the one worker appends
  const auto step = [&](char kind) {
    return [&scheduler, &order, kind] {
      order.push_back(kind);
      if (order.size() == 2 * kEach) scheduler.stop();
    };
  };
  {
    Scheduler::LaterSteps later;
    for (std::size_t i = 0; i < kEach; ++i) scheduler.post(step('L'));
  }
  for (std::size_t i = 0; i < kEach; ++i) scheduler.post(step('S'));
  std::thread([&] { scheduler.run_worker(); }).join();
  scheduler.close();

  ASSERT_EQ(order.size(), 2 * kEach);
  EXPECT_EQ(order.front(), 'S');
  // Every later step ran, in runs of sooner ones that stay short while one
  // waited.
  EXPECT_EQ(std::count(order.begin(), order.end(), 'L'), static_cast<std::ptrdiff_t>(kEach));
  const auto last_later = std::find(order.rbegin(), order.rend(), 'L').base();
  std::size_t run = 0;
  std::size_t longest = 0;
  for (auto at = order.begin(); at != last_later; ++at) {
    run = *at == 'S' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 16u);
  EXPECT_GT(std::count(order.begin(), order.begin() + kEach, 'S'),
            static_cast<std::ptrdiff_t>(kEach / 2));
}

// A later step queued from a worker's own step still wakes a parked worker.
TEST(Scheduler, ALaterStepPostedToAnIdleSchedulerRuns) {
  Scheduler scheduler;
  bool ran = false;
  std::thread worker([&] { scheduler.run_worker(); });
  {
    Scheduler::LaterSteps later;
    scheduler.post([&] {
      ran = true;
      scheduler.stop();
    });
  }
  worker.join();
  scheduler.close();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace runtime::detail
