#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/fatal.hpp"
#include "runtime/quote.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

Task<int> forty_two() {
  co_return 42;
}
Task<int> throws_panic() {
  throw Panic("boom \"x\"\n");
  co_return 0;
}
Task<int> throws_std() {
  throw std::runtime_error("bad");
  co_return 0;
}
Task<int> throws_other() {
  throw 7;
  co_return 0;
}
Task<int> sleeps_forever(std::atomic<bool>* started) {
  started->store(true);
  co_await sleep(24h);
  co_return 1;
}

TEST(JoinHandle, JoinGivesTheValueOrTheFailureText) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto value = co_await spawn(forty_two()).join();
    CO_ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 42);

    // Holds functions rather than tasks, so that each round of the loop creates a fresh task to
    // spawn.
    struct Case {
      std::function<Task<int>()> body;
      std::string text_after_id;
      bool cancelled;
    };
    const Case cases[] = {
        {throws_panic, " panicked with message \"boom \\\"x\\\"\\n\"", false},
        {throws_std, " panicked with message \"bad\"", false},
        {throws_other, " panicked", false},
    };
    for (const auto& c : cases) {
      auto handle = spawn(c.body());
      auto result = co_await handle.join();
      CO_ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().id(), handle.id());
      EXPECT_TRUE(result.error().is_panic());
      EXPECT_EQ(result.error().text(), "task " + std::to_string(handle.id()) + c.text_after_id);
    }
  }());
}

TEST(JoinHandle, AbortEndsTheTaskAtItsNextSuspensionPoint) {
  Runtime rt;
  std::atomic<bool> started{false};
  auto handle =
      rt.block_on([&]() -> Task<JoinHandle<int>> { co_return spawn(sleeps_forever(&started)); }());
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  auto result = rt.block_on(handle.join());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_FALSE(result.error().panic_message().has_value());
  EXPECT_EQ(result.error().text(), "task " + std::to_string(handle.id()) + " was cancelled");
  EXPECT_TRUE(handle.is_finished());
}

TEST(JoinHandle, TaskAbortedBeforeItRunsEndsCancelledWithoutRunning) {
  // One worker, busy with the spawner: the new task cannot begin before the abort.
  Runtime rt(1);
  std::atomic<bool> ran{false};
  rt.block_on([&]() -> Task<void> {
    auto handle = spawn([](std::atomic<bool>* ran) -> Task<int> {
      ran->store(true);
      co_return 1;
    }(&ran));
    // Nothing is awaited between spawn and abort, so the single worker has not left this
    // coroutine.
    handle.abort();
    auto result = co_await handle.join();
    CO_ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
  }());
  EXPECT_FALSE(ran.load());
}

TEST(JoinHandle, CancellingTheJoinerLeavesTheTaskRunning) {
  Runtime rt;
  std::atomic<bool> started{false};
  auto target =
      rt.block_on([&]() -> Task<JoinHandle<int>> { co_return spawn(sleeps_forever(&started)); }());
  auto joiner = rt.block_on([&]() -> Task<JoinHandle<void>> {
    co_return spawn([](const JoinHandle<int>* target) -> Task<void> {
      (void)co_await target->join();
    }(&target));
  }());
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  joiner.abort();
  EXPECT_TRUE(rt.block_on(joiner.join()).error().is_cancelled());
  EXPECT_FALSE(target.is_finished());
  target.abort();
  EXPECT_TRUE(rt.block_on(target.join()).error().is_cancelled());
}

TEST(JoinHandle, TaskIdsCountUp) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto first = spawn(forty_two());
    auto second = spawn(forty_two());
    EXPECT_GE(first.id(), 1u);
    // Compared with the first id and not with a fixed number, so ids handed out earlier do not
    // matter.
    EXPECT_EQ(second.id(), first.id() + 1);
    (void)co_await first.join();
    (void)co_await second.join();
  }());
}

TEST(SpawnEager, RunsOnTheCallersThreadUpToTheFirstWaitAndIsAbortableThere) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    const auto caller = std::this_thread::get_id();
    std::thread::id first_step;
    // Plain variables are enough: the part before the wait runs on this thread inside spawn_eager,
    // and the part after it must not run at all.
    bool before_wait = false, after_wait = false;
    auto handle = spawn_eager(co_await boost::asio::this_coro::executor,
                              [](std::thread::id* id, bool* before, bool* after) -> Task<void> {
                                *id = std::this_thread::get_id();
                                *before = true;
                                co_await sleep(24h);
                                *after = true;
                              }(&first_step, &before_wait, &after_wait));
    // Checked with no co_await since the spawn, so the task can only have got this far inside the
    // call itself.
    EXPECT_TRUE(before_wait);
    EXPECT_EQ(first_step, caller);
    EXPECT_FALSE(handle.is_finished());
    handle.abort();
    auto result = co_await handle.join();
    CO_ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
    // Meaningful only after the join: by then the task is over and can no longer set the flag.
    EXPECT_FALSE(after_wait);

    // A task that never waits is over when spawn_eager returns.
    auto done = spawn_eager(co_await boost::asio::this_coro::executor, forty_two());
    EXPECT_TRUE(done.is_finished());
    EXPECT_EQ(*co_await done.join(), 42);
  }());
}

// The caller is the test thread, not a worker, so the start is polled for and not expected to have
// happened on return.
TEST(SpawnEager, OffTheWorkersStartsLikeSpawn) {
  Runtime rt;
  std::atomic<bool> started{false};
  auto handle = spawn_eager(rt.executor(), sleeps_forever(&started));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  handle.abort();
  EXPECT_TRUE(rt.block_on(handle.join()).error().is_cancelled());
}

TEST(Fatal, InASpawnedTaskEndsOnlyThatTask) {
  Runtime rt;
  ::testing::internal::CaptureStderr();
  rt.block_on([]() -> Task<void> {
    // fatal() joins its two arguments with ": ", prints the line to standard error and throws the
    // same text as a panic. The exception must stay inside this task.
    auto failing = spawn([]() -> Task<int> {
      fatal("Failed to start beat_host.exe", quote("no such file"));
      co_return 0;
    }());
    // Sleeps briefly so that it still has work to do around the time the other task fails.
    auto other = spawn([]() -> Task<int> {
      co_await sleep(5ms);
      co_return 7;
    }());
    auto failed = co_await failing.join();
    CO_ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().panic_message(),
              std::optional<std::string>("Failed to start beat_host.exe: \"no such file\""));
    // The text quotes the whole message once more, so the quotation marks already around "no such
    // file" appear escaped here.
    EXPECT_EQ(failed.error().text(),
              "task " + std::to_string(failing.id()) +
                  " panicked with message \"Failed to start beat_host.exe: \\\"no such file\\\"\"");
    auto fine = co_await other.join();
    CO_ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(*fine, 7);
  }());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to start beat_host.exe: \"no such file\"\n");
}

TEST(Runtime, ShutDownEndsTheTasksStillRunningAndTheirGuardsRelease) {
  // Declared outside the runtime's scope, because the guard in the task's frame still refers to it
  // when the runtime is destroyed.
  RwLock<int> lock(0);
  std::atomic<bool> holding{false};
  {
    Runtime rt;
    rt.block_on([&]() -> Task<void> {
      // The handle is dropped at once; the task must take the lock regardless.
      spawn([](RwLock<int>* lock, std::atomic<bool>* holding) -> Task<void> {
        auto guard = co_await lock->write();
        holding->store(true);
        co_await sleep(24h);
      }(&lock, &holding));
      co_return;
    }());
    // Without this wait the runtime could end before the task took the lock, and the final check
    // would prove nothing.
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
  }
  EXPECT_TRUE(lock.try_write().has_value());
}

// The second worker is not only a spare: a step that a worker queues behind
// another one goes to it, here while the first worker stays busy.
TEST(Runtime, AnIdleWorkerTakesAStepQueuedBehindABusyOne) {
  Runtime rt(2);
  std::atomic<bool> set{false};
  const bool seen = rt.block_on([](std::atomic<bool>* set) -> Task<bool> {
    auto waits = spawn([](std::atomic<bool>* set) -> Task<bool> {
      // Holds its worker until the other task has run.
      co_return eventually([&] { return set->load(); });
    }(set));
    auto sets = spawn([](std::atomic<bool>* set) -> Task<void> {
      set->store(true);
      co_return;
    }(set));
    (void)co_await sets.join();
    co_return *co_await waits.join();
  }(&set));
  EXPECT_TRUE(seen);
}

// A task that always has a step queued does not keep the only worker from
// the timers and sockets.
TEST(Runtime, AStreamOfQueuedStepsDoesNotHoldBackATimer) {
  Runtime rt(1);
  rt.block_on([]() -> Task<void> {
    std::atomic<bool> stop{false};
    auto busy = spawn([](std::atomic<bool>* stop) -> Task<void> {
      while (!stop->load()) co_await boost::asio::post(boost::asio::use_awaitable);
    }(&stop));
    co_await sleep(1ms);
    stop.store(true);
    (void)co_await busy.join();
  }());
}

// Once a step has run long, the other workers serve the io_context too, so
// a task that holds its worker does not hold back another task's timer.
TEST(Runtime, AfterALongStepATimerEndsWhileATaskHoldsItsWorker) {
  Runtime rt(2);
  const bool seen = rt.block_on([]() -> Task<bool> {
    std::atomic<bool> set{false};
    auto holds = spawn([](std::atomic<bool>* set) -> Task<bool> {
      // A step that runs long on purpose, then one that waits for the other
      // task's timer while it holds the worker that its own timer resumed.
      const auto long_step_end = std::chrono::steady_clock::now() + 3ms;
      eventually([&] { return std::chrono::steady_clock::now() >= long_step_end; });
      co_await sleep(5ms);
      co_return eventually([&] { return set->load(); });
    }(&set));
    auto sets = spawn([](std::atomic<bool>* set) -> Task<void> {
      co_await sleep(10ms);
      set->store(true);
    }(&set));
    (void)co_await sets.join();
    co_return *co_await holds.join();
  }());
  EXPECT_TRUE(seen);
}

TEST(Runtime, WorkersAreAtLeastTwo) {
  Runtime rt;
  EXPECT_GE(rt.worker_count(), 2u);
  // The runtime is found from the test thread too, although that thread is not one of its workers;
  // the body given to block_on does run on a worker.
  EXPECT_EQ(&Runtime::current(), &rt);
  EXPECT_FALSE(Runtime::on_worker_thread());
  EXPECT_TRUE(rt.block_on([]() -> Task<bool> { co_return Runtime::on_worker_thread(); }()));
}

TEST(RunMain, MapsTheOutcomeOfTheMainFlowToTheExitCode) {
  EXPECT_EQ(run_main([]() -> Task<std::expected<void, std::string>> {
              co_return std::expected<void, std::string>();
            }),
            0);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_main([]() -> Task<std::expected<void, std::string>> {
              co_return std::unexpected(std::string("AddrParseError(Socket)"));
            }),
            1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: AddrParseError(Socket)\n");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_main([]() -> Task<std::expected<void, std::string>> {
              fatal("Failed to open database", "\"locked\"");
              co_return std::expected<void, std::string>();
            }),
            101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to open database: \"locked\"\n");
}

}  // namespace
}  // namespace runtime
