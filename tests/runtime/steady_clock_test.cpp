#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

// The steady clock's sleeps: these pauses are the code under test, a few
// milliseconds each, and every check waits for the sleepers themselves.
namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct Wake {
  std::size_t index;
  TimePoint deadline;
  TimePoint woke;
};

class Wakes {
 public:
  void add(Wake wake) {
    std::lock_guard lock(mutex_);
    wakes_.push_back(wake);
  }
  std::vector<Wake> all() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }

 private:
  std::mutex mutex_;
  std::vector<Wake> wakes_;
};

Task<void> sleep_until_then_note(std::size_t index, TimePoint deadline, Wakes* wakes) {
  co_await sleep_until(deadline);
  wakes->add({index, deadline, now()});
}

void expect_each_woke_at_its_deadline_or_later(const std::vector<Wake>& wakes) {
  for (const auto& wake : wakes) EXPECT_GE(wake.woke, wake.deadline) << "sleeper " << wake.index;
}

TEST(SteadyClock, SleepersWakeInTheOrderOfTheirDeadlinesAndNeverEarly) {
  Runtime runtime(1);  // one thread: the order of the wake-ups is theirs
  const auto start = now() + 20ms;
  std::vector<std::size_t> order(24);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  Wakes wakes;
  std::vector<JoinHandle<void>> tasks;
  for (auto i : order) {
    tasks.push_back(spawn(runtime.executor(), sleep_until_then_note(i, start + i * 1ms, &wakes)));
  }
  for (auto& task : tasks) ASSERT_TRUE(runtime.block_on(task.join()).has_value());

  const auto woke = wakes.all();
  ASSERT_EQ(woke.size(), order.size());
  for (std::size_t i = 0; i < woke.size(); ++i) EXPECT_EQ(woke[i].index, i);
  expect_each_woke_at_its_deadline_or_later(woke);
}

// A short pause set while longer ones hold the alarms takes one of them
// over; the pause it displaced still ends, once the earlier ones have.
TEST(SteadyClock, APauseDisplacedByAnEarlierOneStillEnds) {
  Runtime runtime(1);
  const auto start = now();
  Wakes wakes;
  std::vector<JoinHandle<void>> tasks;
  for (auto [index, after] : {std::pair{0uz, 40ms}, {1uz, 60ms}, {2uz, 5ms}, {3uz, 20ms}}) {
    tasks.push_back(spawn(runtime.executor(), sleep_until_then_note(index, start + after, &wakes)));
  }
  for (auto& task : tasks) ASSERT_TRUE(runtime.block_on(task.join()).has_value());

  const auto woke = wakes.all();
  std::vector<std::size_t> indices;
  for (const auto& wake : woke) indices.push_back(wake.index);
  EXPECT_EQ(indices, (std::vector<std::size_t>{2, 3, 0, 1}));
  expect_each_woke_at_its_deadline_or_later(woke);
}

Task<void> sleep_repeatedly(std::size_t index, std::size_t times, std::uint32_t seed,
                            Wakes* wakes) {
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < times; ++i) {
    const auto deadline = now() + std::chrono::microseconds(random() % 3000);
    co_await sleep_until(deadline);
    wakes->add({index, deadline, now()});
  }
}

TEST(SteadyClock, ManySleepersOnEveryWorkerAllWakeOnTime) {
  Runtime runtime(4);
  Wakes wakes;
  constexpr std::size_t kSleepers = 200;
  constexpr std::size_t kTimes = 10;
  std::vector<JoinHandle<void>> tasks;
  for (std::size_t i = 0; i < kSleepers; ++i) {
    tasks.push_back(spawn(runtime.executor(),
                          sleep_repeatedly(i, kTimes, static_cast<std::uint32_t>(i), &wakes)));
  }
  for (auto& task : tasks) ASSERT_TRUE(runtime.block_on(task.join()).has_value());
  const auto woke = wakes.all();
  EXPECT_EQ(woke.size(), kSleepers * kTimes);
  expect_each_woke_at_its_deadline_or_later(woke);
}

TEST(SteadyClock, ADeadlineThatHasPassedEndsTheSleepAtOnce) {
  Runtime runtime(2);
  runtime.block_on([]() -> Task<void> {
    co_await sleep_until(now() - 1h);
    co_await sleep_until(TimePoint::min());
    co_await sleep(0s);
    co_await sleep(-5s);
  }());
}

Task<void> note_then_sleep(Duration pause, std::atomic<int>* asleep, std::atomic<int>* aborted) {
  asleep->fetch_add(1);
  try {
    co_await sleep(pause);
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) aborted->fetch_add(1);
    throw;
  }
}

// The sleep ended first had the earliest deadline and its alarm: that alarm
// then fires with nothing due, and the later sleep still wakes on time.
TEST(SteadyClock, AnAbortedSleepEndsAndTheOthersStillWake) {
  Runtime runtime(2);
  std::atomic<int> asleep{0};
  std::atomic<int> aborted{0};
  auto for_ever = spawn(runtime.executor(), note_then_sleep(Duration::max(), &asleep, &aborted));
  auto earliest = spawn(runtime.executor(), note_then_sleep(10ms, &asleep, &aborted));
  Wakes wakes;
  auto later = spawn(runtime.executor(), sleep_until_then_note(0, now() + 30ms, &wakes));
  ASSERT_TRUE(eventually([&] { return asleep.load() == 2; }));
  earliest.abort();
  for_ever.abort();

  for (auto* task : {&for_ever, &earliest}) {
    const auto outcome = runtime.block_on(task->join());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().is_cancelled());
  }
  EXPECT_EQ(aborted.load(), 2);
  ASSERT_TRUE(runtime.block_on(later.join()).has_value());
  const auto woke = wakes.all();
  ASSERT_EQ(woke.size(), 1u);
  expect_each_woke_at_its_deadline_or_later(woke);
}

TEST(SteadyClock, ARuntimeShutDownWithSleepersAbortsThem) {
  std::atomic<int> asleep{0};
  std::atomic<int> aborted{0};
  {
    Runtime runtime(2);
    for (int i = 0; i < 16; ++i) spawn(runtime.executor(), note_then_sleep(1h, &asleep, &aborted));
    ASSERT_TRUE(eventually([&] { return asleep.load() == 16; }));
  }
  EXPECT_EQ(aborted.load(), 16);
}

// Outside a runtime: the io_context's end destroys the sleeper unrun, with
// the coroutine it holds (AddressSanitizer sees a frame left behind).
TEST(SteadyClock, AnIoContextDestroyedWithASleeperFreesIt) {
  auto destroyed = std::make_shared<bool>(false);
  {
    boost::asio::io_context io;
    struct Mark {
      std::shared_ptr<bool> flag;
      ~Mark() { *flag = true; }
    };
    boost::asio::co_spawn(
        io,
        [](std::shared_ptr<bool> flag) -> Task<void> {
          Mark mark{std::move(flag)};
          co_await sleep(1h);
        }(destroyed),
        boost::asio::detached);
    io.poll();  // up to the sleep
    EXPECT_FALSE(*destroyed);
  }
  EXPECT_TRUE(*destroyed);
}

}  // namespace
}  // namespace runtime
