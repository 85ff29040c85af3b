/*
 * Owns the worker threads, the blocking pool and the register of running tasks, and takes them
 * down in a fixed order. The constructor claims the single live_runtime slot, through which
 * current() finds the runtime. track() and untrack() keep the register that the destructor aborts
 * and waits on. Blocking work is counted by ticket, so that a caller can wait for what was handed
 * over before it, and run_to_end() lets a thread outside the workers wait for a coroutine.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/detail/scheduler.hpp"

namespace runtime {

namespace {

std::atomic<Runtime*> live_runtime{nullptr};
thread_local bool on_worker = false;

// How long the tasks that a shut-down aborts get to unwind before the
// workers stop regardless.
constexpr auto kUnwindTime = std::chrono::seconds(2);

std::size_t hardware_threads() {
  // hardware_concurrency() may return 0 when the number is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Two workers serve a desktop service's load (and keep it multi-threaded);
// more only spread each task's steps over more threads, which then spend
// their time waking each other.
constexpr std::size_t kDefaultWorkers = 2;

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t blocking_threads)
      : work(boost::asio::make_work_guard(scheduler.context())), blocking(blocking_threads) {}

  // Declared before work, whose initialiser needs the scheduler's context; members are destroyed
  // in reverse, so the guard goes first.
  detail::Scheduler scheduler;  // with the io_context
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  boost::asio::thread_pool blocking;
  std::vector<std::thread> workers;

  std::mutex tasks_mutex;
  std::condition_variable tasks_done;
  // Weak pointers, so that the register keeps no task alive; the address is enough for untrack()
  // to find the entry.
  std::unordered_map<const detail::TaskCore*, std::weak_ptr<detail::TaskCore>> tasks;
  bool shutting_down = false;

  // Blocking work by the ticket it got when it was handed over.
  std::mutex blocking_mutex;
  std::condition_variable blocking_done;
  std::uint64_t next_ticket = 0;
  // Ordered, so that begin() is the oldest ticket still pending.
  std::set<std::uint64_t> blocking_pending;
};

// The blocking pool follows the hardware within bounds: 4 threads give 8, 12 give 12 and 64 give
// 32.
Runtime::Runtime(std::size_t workers)
    : impl_(std::make_unique<Impl>(std::clamp<std::size_t>(hardware_threads(), 8, 32))) {
  Runtime* expected = nullptr;
  // Claimed before a worker starts. On failure the destructor does not run, so the live runtime's
  // pointer stays in place.
  if (!live_runtime.compare_exchange_strong(expected, this)) {
    throw std::logic_error("another runtime is live");
  }
  const std::size_t count = workers == 0 ? kDefaultWorkers : workers;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      impl_->workers.emplace_back([scheduler = &impl_->scheduler] {
        on_worker = true;
        scheduler->run_worker();
      });
    }
  } catch (...) {
    // Workers already started must be joined, as destroying a joinable std::thread terminates the
    // process. The slot is released by hand because no destructor follows a throwing constructor.
    impl_->scheduler.stop();
    for (auto& worker : impl_->workers) worker.join();
    live_runtime.store(nullptr);
    throw;
  }
}

Runtime::~Runtime() {
  {
    std::unique_lock lock(impl_->tasks_mutex);
    // Set under the same lock as the copy below: a task registered earlier is in the copy, and one
    // registered later sees the flag in track() and is aborted there.
    impl_->shutting_down = true;
    std::vector<std::weak_ptr<detail::TaskCore>> running;
    running.reserve(impl_->tasks.size());
    for (const auto& [_, task] : impl_->tasks) running.push_back(task);
    // Released during the aborts so that tasks ending meanwhile can get through untrack(), which
    // takes this mutex.
    lock.unlock();
    for (const auto& weak : running) {
      if (auto task = weak.lock()) task->abort();
    }
    lock.lock();
    impl_->tasks_done.wait_for(lock, kUnwindTime, [&] { return impl_->tasks.empty(); });
  }
  // The workers end first, then the pool, whose join() waits for calls already running. Only then
  // is the scheduler closed, and the slot is freed last, so no new runtime can start during the
  // teardown.
  impl_->scheduler.stop();
  for (auto& worker : impl_->workers) worker.join();
  impl_->blocking.stop();
  impl_->blocking.join();
  impl_->scheduler.close();
  live_runtime.store(nullptr);
}

Runtime& Runtime::current() {
  Runtime* runtime = live_runtime.load();
  if (runtime == nullptr) throw std::logic_error("no runtime is live");
  return *runtime;
}

Runtime* Runtime::try_current() {
  return live_runtime.load();
}

boost::asio::any_io_executor Runtime::executor() const {
  return detail::TaskExecutor(impl_->scheduler);
}

boost::asio::thread_pool& Runtime::blocking_pool() {
  return impl_->blocking;
}

std::size_t Runtime::worker_count() const {
  return impl_->workers.size();
}

bool Runtime::on_worker_thread() {
  return on_worker;
}

void Runtime::track(const std::shared_ptr<detail::TaskCore>& task) {
  bool abort_now;
  {
    std::lock_guard lock(impl_->tasks_mutex);
    impl_->tasks.emplace(task.get(), task);
    abort_now = impl_->shutting_down;
  }
  // Called after the lock is released, as in the destructor.
  if (abort_now) task->abort();
}

void Runtime::untrack(const detail::TaskCore& task) {
  std::lock_guard lock(impl_->tasks_mutex);
  impl_->tasks.erase(&task);
  if (impl_->tasks.empty()) impl_->tasks_done.notify_all();
}

void Runtime::post_blocking(std::move_only_function<void()> work) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(impl_->blocking_mutex);
    // Number and entry are made in one locked step, so a waiter that reads next_ticket finds each
    // lower ticket either pending or finished.
    ticket = impl_->next_ticket++;
    impl_->blocking_pending.insert(ticket);
  }
  auto counted = [impl = impl_.get(), ticket, work = std::move(work)]() mutable {
    // Off the count however the work ends.
    struct Done {
      Impl* impl;
      std::uint64_t ticket;
      ~Done() {
        std::lock_guard lock(impl->blocking_mutex);
        impl->blocking_pending.erase(ticket);
        // Wakes all waiters, since they may be waiting for different tickets.
        impl->blocking_done.notify_all();
      }
    } done{impl, ticket};
    work();
  };
  boost::asio::post(impl_->blocking, std::move(counted));
}

void Runtime::wait_for_blocking_work() {
  std::unique_lock lock(impl_->blocking_mutex);
  const auto before = impl_->next_ticket;
  // With before at 5 and tickets 3 and 6 pending, it waits for 3 and then returns although 6 still
  // runs. Later work therefore cannot prolong the wait.
  impl_->blocking_done.wait(lock, [&] {
    return impl_->blocking_pending.empty() || *impl_->blocking_pending.begin() >= before;
  });
}

void Runtime::run_to_end(Task<void> body) {
  // A worker blocked here could not run the body's steps; a sole worker would wait for itself for
  // good.
  if (on_worker) throw std::logic_error("block_on called on a runtime worker thread");
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(detail::new_strand(executor()), std::move(body), [&](std::exception_ptr e) {
    std::lock_guard lock(mutex);
    error = e;
    done = true;
    // Notified with the mutex held: the waiting thread cannot return and destroy these locals,
    // captured by reference, until the lock is released.
    cv.notify_one();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
  // Carries an exception that escaped the body over to the calling thread.
  if (error) std::rethrow_exception(error);
}

namespace detail {

boost::asio::any_io_executor current_executor() {
  return Runtime::current().executor();
}

void post_blocking(std::move_only_function<void()> work) {
  Runtime::current().post_blocking(std::move(work));
}

}  // namespace detail

}  // namespace runtime
