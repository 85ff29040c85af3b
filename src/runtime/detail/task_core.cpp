/*
 * Runs a coroutine as a task on a strand and records whether it failed or was cancelled. launch()
 * spawns the body, begin() admits or refuses it, and both finishing paths store their error before
 * mark_finished() publishes the end and wakes the waiters.
 */
#include "runtime/detail/task_core.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <string>

#include "runtime/detail/keep_alive.hpp"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"

namespace runtime::detail {

namespace {

// Ids start at 1; relaxed order is enough because they need only be unique.
std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Rethrows to learn the type: a Panic gives its message(), another std::exception its what(), and
// anything else no message.
JoinError panic_of(std::uint64_t id, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& panic) {
    return JoinError::panicked(id, panic.message());
  } catch (const std::exception& exception) {
    return JoinError::panicked(id, std::string(exception.what()));
  } catch (...) {
    return JoinError::panicked(id, std::nullopt);
  }
}

}  // namespace

namespace {

// Peels strands off, so a new strand is not stacked on the caller's. A strand over any_io_executor
// may hold another strand, hence the recursion; one over the io_context's executor ends it.
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor) {
  using boost::asio::strand;
  if (auto* s = executor.target<strand<boost::asio::any_io_executor>>()) {
    return base_executor(s->get_inner_executor());
  }
  if (auto* s = executor.target<strand<boost::asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return executor;
}

}  // namespace

boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor) {
  return boost::asio::make_strand(
      boost::asio::require(base_executor(executor), boost::asio::execution::blocking.never));
}

// Undoes a blocking.never carried by the base executor, so a TaskExecutor may run the strand's
// work at once on a worker. prefer() keeps an executor that lacks the property as it is, where
// require() would fail.
boost::asio::any_io_executor new_task_strand(const boost::asio::any_io_executor& executor) {
  return boost::asio::make_strand(
      boost::asio::prefer(base_executor(executor), boost::asio::execution::blocking.possibly));
}

TaskCore::TaskCore(boost::asio::any_io_executor strand)
    : id_(next_task_id()), strand_(std::move(strand)) {}

TaskCore::~TaskCore() = default;

void TaskCore::abort() {
  // exchange() lets only the first call post. Without a strand the flag is not even set.
  if (!strand_ || abort_requested_.exchange(true)) return;
  // The emission runs on the task's strand, so it never meets the task while
  // it runs; a task that has not begun sees the flag when it does.
  boost::asio::post(strand_, [self = std::static_pointer_cast<TaskCore>(shared_from_this())] {
    if (self->started_ && !self->is_finished()) {
      self->signal_.emit(boost::asio::cancellation_type::terminal);
    }
  });
}

bool TaskCore::begin() {
  // Set before the flag is read: an abort whose posted step came too early to emit has already set
  // the flag, so the check below catches it.
  started_ = true;
  if (!abort_requested()) return true;
  finish_cancelled();
  return false;
}

void TaskCore::finish(std::exception_ptr error) {
  // After an abort request any error counts as a cancellation, even a panic; a body that ends
  // without an error is not marked cancelled.
  if (error) error_ = abort_requested() ? JoinError::cancelled(id_) : panic_of(id_, error);
  mark_finished();
}

void TaskCore::finish_cancelled() {
  error_ = JoinError::cancelled(id_);
  mark_finished();
}

void TaskCore::mark_finished() {
  {
    std::lock_guard lock(mutex_);
    finished_.store(true, std::memory_order_release);
    wake_locked(0);
  }
  // Called after unlocking, so the runtime's bookkeeping does not run under this task's lock.
  if (auto* runtime = Runtime::try_current(); runtime && strand_) runtime->untrack(*this);
}

boost::asio::awaitable<void> TaskCore::wait_finished() {
  return wait(0);
}

bool TaskCore::admit_locked(int, std::uint64_t) {
  return is_finished();
}

void TaskCore::launch(boost::asio::awaitable<void> body, bool at_once) {
  auto self = std::static_pointer_cast<TaskCore>(shared_from_this());
  // Tracked before the spawn, since a short body started at once may finish and be untracked
  // inside start().
  if (auto* runtime = Runtime::try_current()) runtime->track(self);
  auto start = [self, body = std::move(body)]() mutable {
    boost::asio::co_spawn(self->strand_, std::move(body),
                          boost::asio::bind_cancellation_slot(
                              self->signal_.slot(), KeepAlive<TaskCore>{self, self->strand_}));
  };
  if (at_once) {
    start();
  } else {
    // co_spawn enters an idle strand at once; the post keeps the spawner's
    // stack out of the task.
    boost::asio::post(strand_, std::move(start));
  }
}

}  // namespace runtime::detail
