/*
 * Tests how blocking work and select_random behave when tasks finish, throw or are aborted. The
 * test thread drives tasks with block_on, and atomics it shares with them show how far each has
 * come. Waiting for a "started" flag before the next step is what makes the outcomes repeatable,
 * since an abort could otherwise arrive before there is anything to abort.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(SpawnBlocking, RunsOffTheWorkerThreadsAndGivesItsResult) {
  Runtime rt;
  auto result = rt.block_on([]() -> Task<std::expected<bool, JoinError>> {
    co_return co_await spawn_blocking([] { return Runtime::on_worker_thread(); });
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);

  // An exception in the work does not pass through the co_await; it comes back as a JoinError
  // holding the exception's text.
  auto failed = rt.block_on([]() -> Task<std::expected<void, JoinError>> {
    co_return co_await spawn_blocking([] { throw std::runtime_error("disk gone"); });
  }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().panic_message(), std::optional<std::string>("disk gone"));
}

TEST(SpawnBlocking, WorkRunsToItsEndWhenTheAwaitingTaskIsAborted) {
  Runtime rt;
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  RwLock<int> lock(0);
  auto awaiting = rt.block_on([&]() -> Task<JoinHandle<void>> {
    // The lambda captures nothing and takes pointers, because its closure is a temporary that is
    // gone while the spawned task still runs.
    co_return spawn([](RwLock<int>* lock, std::atomic<bool>* release, std::atomic<bool>* started,
                       std::atomic<bool>* finished) -> Task<void> {
      // The guard travels with the work, so the lock stays held until it ends.
      auto guard = co_await lock->write();
      auto work = spawn_blocking([guard = std::move(guard), release, started, finished] {
        started->store(true);
        while (!release->load()) std::this_thread::sleep_for(1ms);
        finished->store(true);
      });
      (void)co_await std::move(work);
    }(&lock, &release, &started, &finished));
  }());
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // The abort ends the task that awaits, not the closure on its blocking thread, which is still
  // looping on `release`.
  awaiting.abort();
  EXPECT_TRUE(rt.block_on(awaiting.join()).error().is_cancelled());
  EXPECT_FALSE(finished.load());
  EXPECT_FALSE(lock.try_write().has_value());

  release.store(true);
  // `finished` is set inside the work, but the guard is released when the closure is destroyed, a
  // little later. Both are therefore waited for.
  EXPECT_TRUE(eventually([&] { return finished.load() && lock.try_write().has_value(); }));
}

// Stands for a branch that doesn't end by itself. Cancellation reaches it as a system_error thrown
// from the sleep; it notes that and rethrows, so the task still ends as cancelled and not with a
// value.
Task<int> forever(std::atomic<bool>* cancelled) {
  try {
    co_await sleep(24h);
  } catch (const boost::system::system_error&) {
    cancelled->store(true);
    throw;
  }
  co_return 0;
}

// As `forever`, counting in `started` once it waits.
Task<int> forever_counted(std::atomic<int>* started, std::atomic<bool>* cancelled) {
  started->fetch_add(1);
  co_return co_await forever(cancelled);
}

Task<std::string> ready(std::string value) {
  co_return value;
}

TEST(SpawnBlocking, TheRuntimeCanWaitForTheWorkAlreadyHandedOver) {
  Runtime rt;
  std::atomic<bool> release_first{false};
  std::atomic<bool> first_done{false};
  std::atomic<bool> started{false};
  rt.block_on([&]() -> Task<void> {
    // Handed over and left running: nothing awaits it.
    spawn([](std::atomic<bool>* release, std::atomic<bool>* done,
             std::atomic<bool>* started) -> Task<void> {
      auto work = spawn_blocking([release, done, started] {
        started->store(true);
        while (!release->load()) std::this_thread::sleep_for(1ms);
        done->store(true);
      });
      (void)co_await std::move(work);
    }(&release_first, &first_done, &started));
    co_return;
  }());
  // Without this wait the call below could find no work handed over yet and return at once.
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    rt.wait_for_blocking_work();
    waited.store(true);
  });
  // The pause gives a wait that returns too early time to show itself. A slow machine can't make
  // the check below fail, as the work is still held back.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waited.load());
  release_first.store(true);
  EXPECT_TRUE(eventually([&] { return waited.load(); }));
  // Read without waiting: once the wait has returned, the work must already be done.
  EXPECT_TRUE(first_done.load());
  waiter.join();
}

TEST(SelectRandom, FirstBranchToEndWinsAndTheOtherIsCancelled) {
  Runtime rt;
  std::atomic<bool> cancelled{false};
  auto result = rt.block_on(select_random(forever(&cancelled), ready("done")));
  // The index is the position of the winning argument, not the order of finishing.
  ASSERT_EQ(result.index(), 1u);
  EXPECT_EQ(std::get<1>(result), "done");
  // No waiting here either: select_random must let the loser unwind before it returns, or the
  // loser could write to a flag that no longer exists.
  EXPECT_TRUE(cancelled.load());

  auto with_void = rt.block_on(select_random(sleep(1ms), forever(&cancelled)));
  EXPECT_EQ(with_void.index(), 0u);
}

TEST(SelectRandom, PicksEitherSideWhenBothAreReady) {
  Runtime rt;
  int wins[2] = {0, 0};
  // With an even choice, the chance that one side takes all 200 trials is 2 to the power of -199.
  for (int trial = 0; trial < 200; ++trial) {
    auto result = rt.block_on(select_random(ready("left"), ready("right")));
    ++wins[result.index()];
  }
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);
}

TEST(SelectRandom, RethrowsTheWinnersException) {
  Runtime rt;
  std::atomic<bool> cancelled{false};
  EXPECT_THROW(rt.block_on(select_random(
                   []() -> Task<int> {
                     // The co_return after it is not reached, but it makes the lambda a coroutine,
                     // so the exception is raised inside the task and not by the call that creates
                     // it.
                     throw std::runtime_error("lost");
                     co_return 0;
                   }(),
                   forever(&cancelled))),
               std::runtime_error);
  EXPECT_TRUE(cancelled.load());
}

TEST(SelectRandom, AbortingTheSelectingTaskCancelsBothBranches) {
  Runtime rt;
  std::atomic<bool> first{false};
  std::atomic<bool> second{false};
  std::atomic<int> started{0};
  auto task = rt.block_on([&]() -> Task<JoinHandle<void>> {
    co_return spawn(
        [](std::atomic<bool>* a, std::atomic<bool>* b, std::atomic<int>* started) -> Task<void> {
          (void)co_await select_random(forever_counted(started, a), forever_counted(started, b));
        }(&first, &second, &started));
  }());
  // Both branches wait before the abort comes; a branch aborted before it
  // began never runs at all.
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  task.abort();
  // The join must not complete until both branches have unwound, since the two flags are checked
  // right after it.
  EXPECT_TRUE(rt.block_on(task.join()).error().is_cancelled());
  EXPECT_TRUE(first.load());
  EXPECT_TRUE(second.load());
}

}  // namespace
}  // namespace runtime
