#include "io_qx_device/task_group.hpp"

#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace io_qx_device {

struct TaskGroup::Members {
  std::mutex mutex;
  std::vector<GroupTask> tasks;
  // Stops under way: while there is one, every new member is aborted at once.
  int stopping = 0;
};

namespace {

runtime::Task<void> join_ignoring_outcome(const GroupTask& task) {
  // Only the end matters: an aborted task joins as cancelled.
  (void)co_await task->join();
}

// Waits for the end of the aborted `task`. The waiter's own cancellation is
// kept in `cancelled`, the first one only, and the wait goes on: the task
// ends at its next suspension point, so the wait is short.
runtime::Task<void> wait_keeping_cancellation(const GroupTask& task,
                                              std::exception_ptr& cancelled) {
  std::exception_ptr caught;
  try {
    co_await join_ignoring_outcome(task);
  } catch (...) {
    caught = std::current_exception();
  }
  if (!caught) co_return;
  if (!cancelled) cancelled = caught;
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await join_ignoring_outcome(task);
}

}  // namespace

TaskGroup::TaskGroup() : members_(std::make_shared<Members>()) {}

GroupTask TaskGroup::spawn(runtime::Task<void> body) const {
  std::lock_guard lock(members_->mutex);
  std::erase_if(members_->tasks, [](const GroupTask& member) { return member->is_finished(); });
  // spawn() only posts the task, so the lock is never held while it runs.
  auto task = std::make_shared<const runtime::JoinHandle<void>>(runtime::spawn(std::move(body)));
  if (members_->stopping > 0) task->abort();
  members_->tasks.push_back(task);
  return task;
}

runtime::Task<void> TaskGroup::stop() const {
  std::vector<GroupTask> ending;
  {
    std::lock_guard lock(members_->mutex);
    ++members_->stopping;
    ending = std::exchange(members_->tasks, {});
  }
  std::exception_ptr cancelled;
  for (;;) {
    for (const auto& task : ending) task->abort();
    for (const auto& task : ending) co_await wait_keeping_cancellation(task, cancelled);
    std::lock_guard lock(members_->mutex);
    for ([[maybe_unused]] const auto& task : ending) assert(task->is_finished());
    // Members spawned while this stop waited were aborted as they came.
    ending = std::exchange(members_->tasks, {});
    if (ending.empty()) {
      --members_->stopping;
      break;
    }
  }
  if (cancelled) std::rethrow_exception(cancelled);
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(members_->mutex);
  std::size_t count = 0;
  for (const auto& task : members_->tasks) count += task->is_finished() ? 0 : 1;
  return count;
}

runtime::Task<void> wait_for_end(const GroupTask& task) {
  std::exception_ptr cancelled;
  co_await wait_keeping_cancellation(task, cancelled);
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace io_qx_device
