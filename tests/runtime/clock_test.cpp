/*
 * Drives sleeps with a ManualClock, so pauses of seconds or days end as soon as a test advances
 * the time. The tests spawn a sleeper, wait until sleepers() counts it, then advance and join.
 * That wait matters: a sleep begun after the advance would count its pause from the later time and
 * stay asleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The flag changes only if the sleep ends normally; an abort ends the coroutine at the co_await.
Task<void> sleep_then_mark(Duration pause, std::atomic<bool>* woke) {
  co_await sleep(pause);
  woke->store(true);
}

// The clock is declared before the runtime, so the runtime's tasks end first.
class ManualClockTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  Runtime runtime_{2};
};

TEST_F(ManualClockTest, ASleepEndsOnlyOnceTheTimeHasPassedItsDeadline) {
  const auto start = clock_.now();
  std::atomic<bool> woke{false};
  auto task = spawn(runtime_.executor(), sleep_then_mark(5s, &woke));
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  EXPECT_EQ(clock_.next_deadline(), start + 5s);
  EXPECT_EQ(runtime_.block_on([]() -> Task<TimePoint> { co_return now(); }()), start);

  // One nanosecond short leaves the sleeper in place. The next one brings the clock to exactly
  // start + 5s, and reaching the deadline is enough to wake it.
  clock_.advance(5s - 1ns);
  EXPECT_EQ(clock_.sleepers(), 1u);
  EXPECT_FALSE(woke.load());

  clock_.advance(1ns);
  EXPECT_TRUE(runtime_.block_on(task.join()).has_value());
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock_.sleepers(), 0u);
  // This count is cumulative, while sleepers() drops back to zero.
  EXPECT_EQ(clock_.sleeps_begun(), 1u);
}

TEST_F(ManualClockTest, AdvancingToTheNextDeadlineWakesOnlyTheSleepersDueThen) {
  std::atomic<bool> first{false};
  std::atomic<bool> second{false};
  auto early = spawn(runtime_.executor(), sleep_then_mark(300ms, &first));
  auto late = spawn(runtime_.executor(), sleep_then_mark(2s, &second));
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 2; }));

  // Both deadlines count from the same unmoved time, so the first step goes to 300ms and the
  // second to 2s. With nobody left asleep, the third call returns false.
  ASSERT_TRUE(clock_.advance_to_next());
  EXPECT_TRUE(runtime_.block_on(early.join()).has_value());
  EXPECT_FALSE(second.load());
  EXPECT_EQ(clock_.sleepers(), 1u);

  ASSERT_TRUE(clock_.advance_to_next());
  EXPECT_TRUE(runtime_.block_on(late.join()).has_value());
  EXPECT_FALSE(clock_.advance_to_next());
}

TEST_F(ManualClockTest, AnAbortedSleeperLeavesTheClockAndJoinsCancelled) {
  std::atomic<bool> woke{false};
  auto task = spawn(runtime_.executor(), sleep_then_mark(24h, &woke));
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  task.abort();
  const auto joined = runtime_.block_on(task.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_EQ(clock_.sleepers(), 0u);
  // Going well past the 24h deadline shows that nothing of the aborted sleep is left to fire.
  clock_.advance(48h);
  EXPECT_FALSE(woke.load());
}

TEST_F(ManualClockTest, ADeadlineAlreadyPassedOrAtTheClocksEndNeedsNoAdvanceOrNeverWraps) {
  runtime_.block_on([this]() -> Task<void> {
    // Nobody advances the clock here, so block_on returns only if neither sleep waits. Both still
    // count as begun.
    co_await sleep_until(clock_.now() - 1s);
    co_await sleep(0s);
  }());
  EXPECT_EQ(clock_.sleeps_begun(), 2u);

  std::atomic<bool> woke{false};
  // Adding the longest pause to the current time must stop at the last time point; a wrapped sum
  // would lie in the past and end the sleep at once.
  auto task = spawn(runtime_.executor(), sleep_then_mark(Duration::max(), &woke));
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  EXPECT_EQ(clock_.next_deadline(), TimePoint::max());
  clock_.advance(Duration::max());
  EXPECT_TRUE(runtime_.block_on(task.join()).has_value());
}

TEST(ManualClock, OneAtATimeAndTheSteadyClockReturnsWhenItGoes) {
  {
    ManualClock clock;
    EXPECT_THROW(ManualClock(), std::logic_error);
    // Outside a runtime, too, now() reads the manual clock while one exists.
    EXPECT_EQ(now(), clock.now());
  }
  const auto before = std::chrono::steady_clock::now();
  const auto read = now();
  // Lying between two steady readings shows that now() follows the steady clock again.
  EXPECT_GE(read, before);
  EXPECT_LE(read, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace runtime
