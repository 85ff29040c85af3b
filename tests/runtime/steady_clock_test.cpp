#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// One wave of sleepers that share a deadline, and the order in which they
// and a step that the first of them queues ran: 1 a sleeper, 0 that step.
struct Wave {
  TimePoint deadline;
  std::size_t asleep = 0;
  std::size_t late = 0;  // sleepers that began too near the deadline
  std::vector<int> order;
};

Task<void> wave_sleeper(Wave* wave) {
  ++wave->asleep;
  if (now() + 1ms >= wave->deadline) ++wave->late;
  co_await sleep_until(wave->deadline);
  if (wave->order.empty()) {
    // Two steps, the second queued once the rest of the wave is.
    spawn([](Wave* wave) -> Task<void> {
      co_await boost::asio::post(boost::asio::use_awaitable);
      wave->order.push_back(0);
    }(wave));
  }
  wave->order.push_back(1);
}

// Sleepers that wake together do not hold up a step queued meanwhile, as a
// request that arrives during a wave of timer expiries: on the only worker,
// the step that the first of them queues runs before the rest of the wave.
TEST(SteadyClock, AStepQueuedDuringAWaveOfWakeUpsRunsBeforeTheRestOfIt) {
  Runtime runtime(1);
  constexpr std::size_t kWave = 64;
  const auto order = runtime.block_on([]() -> Task<std::vector<int>> {
    // Every sleeper must be asleep before the deadline, so that all of them
    // are due at one expiry; a slow machine gets a longer lead.
    for (auto lead = 20ms;; lead *= 2) {
      Wave wave{now() + lead, 0, 0, {}};
      std::vector<JoinHandle<void>> sleepers;
      for (std::size_t i = 0; i < kWave; ++i) sleepers.push_back(spawn(wave_sleeper(&wave)));
      while (wave.asleep < kWave) co_await boost::asio::post(boost::asio::use_awaitable);
      // The worker stays here until the deadline has passed.
      while (now() <= wave.deadline) {
      }
      for (auto& sleeper : sleepers) (void)co_await sleeper.join();
      if (wave.late == 0) co_return wave.order;
    }
  }());
  ASSERT_EQ(order.size(), kWave + 1);
  const auto queued_step = std::find(order.begin(), order.end(), 0) - order.begin();
  EXPECT_LT(queued_step, static_cast<std::ptrdiff_t>(kWave / 4));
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
