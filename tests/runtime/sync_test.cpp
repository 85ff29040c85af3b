/*
 * Tests that RwLock and Mutex serve their waiters in order of arrival and survive aborted tasks. A
 * test usually takes a guard itself, spawns tasks that queue behind it, and waits for waiters() to
 * reach the expected count before the next step; without that wait, the arrival order would be up
 * to the scheduler. Releasing the guard sets the queue going, and the tasks record their turns.
 * Locks and logs are locals passed by pointer, so the tests join their tasks before these go away.
 */
#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The order in which tasks got through, as seen from the tasks.
struct Log {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  // Returns a copy made under the mutex, so the caller can compare it while tasks still add
  // entries.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

// The name is logged while the guard is held, so the log follows the order in which the lock was
// granted. Readers let in together could log in either order, so the tests that compare the log
// never queue two readers side by side.
Task<void> reader(RwLock<int>* lock, Log* log, std::string name) {
  auto guard = co_await lock->read();
  log->add(name);
}

Task<void> writer(RwLock<int>* lock, Log* log, std::string name) {
  auto guard = co_await lock->write();
  log->add(name);
}

// The guard lives across the sleep, so in practice only an abort ends the hold: it ends the
// coroutine, and the guard's destructor releases the lock.
Task<void> hold_write_forever(RwLock<int>* lock, std::atomic<bool>* holding) {
  auto guard = co_await lock->write();
  holding->store(true);
  co_await sleep(24h);
}

class SyncTest : public ::testing::Test {
 protected:
  template <class T>
  JoinHandle<T> start(Task<T> task) {
    // Returns once the task is spawned, not once it has run, which is why callers then wait on a
    // flag or on waiters(). The lambda captures nothing; the task travels as a parameter and lives
    // in the coroutine frame.
    return rt.block_on([](Task<T> task) -> Task<JoinHandle<T>> {
      co_return spawn(std::move(task));
    }(std::move(task)));
  }
  template <class T>
  std::expected<T, JoinError> join(const JoinHandle<T>& handle) {
    return rt.block_on(handle.join());
  }

  Runtime rt;
};

TEST_F(SyncTest, WaitingWriterHoldsBackLaterReaders) {
  RwLock<int> lock(0);
  Log log;
  auto first_read = lock.try_read();
  ASSERT_TRUE(first_read.has_value());

  auto w = start(writer(&lock, &log, "writer"));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 1; }));
  // Only a read guard is held, so another read could share the lock; it is refused because a
  // writer waits. Otherwise a steady flow of readers could keep the writer out forever.
  EXPECT_FALSE(lock.try_read().has_value());
  auto r = start(reader(&lock, &log, "reader"));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 2; }));
  EXPECT_TRUE(log.get().empty());

  first_read.reset();
  EXPECT_TRUE(join(w).has_value());
  EXPECT_TRUE(join(r).has_value());
  EXPECT_EQ(log.get(), (std::vector<std::string>{"writer", "reader"}));
}

TEST_F(SyncTest, WaitersAreServedInTheOrderTheyCame) {
  RwLock<int> lock(0);
  Log log;
  auto held = lock.try_write();
  ASSERT_TRUE(held.has_value());
  std::vector<JoinHandle<void>> tasks;
  // The reader between the writers shows that neither kind is served ahead of its turn.
  const std::vector<std::string> names = {"w1", "w2", "r3", "w4", "w5"};
  for (const auto& name : names) {
    tasks.push_back(start(name[0] == 'r' ? reader(&lock, &log, name) : writer(&lock, &log, name)));
    // The guard is still held, so nobody leaves the queue and its length equals the tasks started
    // so far: 1 after w1, 5 after w5.
    ASSERT_TRUE(eventually([&] { return lock.waiters() == tasks.size(); }));
  }
  held.reset();
  for (auto& task : tasks) EXPECT_TRUE(join(task).has_value());
  EXPECT_EQ(log.get(), names);
}

TEST_F(SyncTest, MutexServesWaitersInOrderAndIsNotReentrant) {
  Mutex<std::vector<int>> mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(start([](Mutex<std::vector<int>>* mutex, int i) -> Task<void> {
      auto guard = co_await mutex->lock();
      guard->push_back(i);
    }(&mutex, i)));
    ASSERT_TRUE(eventually([&] { return mutex.waiters() == tasks.size(); }));
  }
  // The test itself holds the lock, and a second attempt by the same holder fails instead of
  // nesting.
  EXPECT_FALSE(mutex.try_lock().has_value());
  held.reset();
  for (auto& task : tasks) EXPECT_TRUE(join(task).has_value());
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  // The first star opens the optional and the second reaches the guarded vector, which lists the
  // tasks in the order they got the lock.
  EXPECT_EQ(**guard, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(SyncTest, AbortedTaskReleasesTheLockItHolds) {
  RwLock<int> lock(0);
  std::atomic<bool> holding{false};
  auto holder = start(hold_write_forever(&lock, &holding));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  Log log;
  auto waiting = start(reader(&lock, &log, "reader"));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 1; }));

  // The holder is asleep with the guard in its frame, so the waiting reader can finish only if the
  // abort releases that guard.
  holder.abort();
  EXPECT_TRUE(join(holder).error().is_cancelled());
  EXPECT_TRUE(join(waiting).has_value());
  EXPECT_EQ(log.get(), (std::vector<std::string>{"reader"}));
}

TEST_F(SyncTest, AbortedWaiterLeavesTheQueueAndTheOnesBehindItProceed) {
  RwLock<int> lock(0);
  Log log;
  auto held_read = lock.try_read();
  ASSERT_TRUE(held_read.has_value());
  auto blocked_writer = start(writer(&lock, &log, "writer"));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 1; }));
  // The lock is held only for reading, yet this reader queues, because the writer ahead of it
  // waits.
  auto later_reader = start(reader(&lock, &log, "reader"));
  ASSERT_TRUE(eventually([&] { return lock.waiters() == 2; }));

  // The first read is still held: only the writer's leaving lets the reader in.
  blocked_writer.abort();
  EXPECT_TRUE(join(blocked_writer).error().is_cancelled());
  EXPECT_TRUE(join(later_reader).has_value());
  EXPECT_EQ(log.get(), (std::vector<std::string>{"reader"}));
  EXPECT_EQ(lock.waiters(), 0u);
  held_read.reset();
  // A write lock needs the lock entirely free, so success shows that the aborted writer left
  // neither a claim nor a place in the queue.
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST_F(SyncTest, ManyTasksContendingKeepTheValueConsistent) {
  RwLock<long> lock(0);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(start([](RwLock<long>* lock) -> Task<void> {
      for (int k = 0; k < 200; ++k) {
        // True for k = 0, 4, ..., 196, so each task writes 50 times and reads 150 times.
        if (k % 4 == 0) {
          auto guard = co_await lock->write();
          ++*guard;
        } else {
          auto guard = co_await lock->read();
          EXPECT_GE(*guard, 0);
        }
      }
    }(&lock)));
  }
  for (auto& task : tasks) EXPECT_TRUE(join(task).has_value());
  // The increment is a plain one, so two writers inside at once could lose an update and leave
  // less than 16 * 50 = 800. All tasks are joined by now, so try_read finds the lock free.
  EXPECT_EQ(**lock.try_read(), 16 * 50);
}

}  // namespace
}  // namespace runtime
