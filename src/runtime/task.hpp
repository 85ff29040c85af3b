#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "runtime/detail/task_core.hpp"
#include "runtime/join_error.hpp"

namespace runtime {

template <class T>
using Task = boost::asio::awaitable<T>;

// The handle of a spawned task. Dropping it detaches the task, which runs on.
template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Cancels the task at its next suspension point (Asio terminal
  // cancellation); it then joins as cancelled. A task that has already ended
  // keeps its outcome.
  void abort() const { state_->abort(); }

  // Waits for the task to end and gives its value, or why there is none.
  // Cancelling the joiner does not abort the task. Join a task once: the
  // value is moved out.
  Task<std::expected<T, JoinError>> join() const { return detail::join_state(state_); }

  bool is_finished() const { return state_->is_finished(); }

  // Task ids count up from 1 per process.
  std::uint64_t id() const { return state_->id(); }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const boost::asio::any_io_executor& executor, Task<U> task);
  template <class U>
  friend JoinHandle<U> spawn_eager(const boost::asio::any_io_executor& executor, Task<U> task);

  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Spawns `task` on a strand of its own over `executor` (over its inner
// executor when `executor` is a strand). An exception that
// escapes it makes it join as panicked (runtime::Panic and std::exception
// with their message, anything else without one).
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, Task<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(detail::new_task_strand(executor));
  state->launch(detail::run_task<T>(state, std::move(task)), false);
  return JoinHandle<T>(std::move(state));
}

// Spawns `task` on the current runtime (see Runtime::current()).
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return spawn(detail::current_executor(), std::move(task));
}

// As spawn(), but called on a worker thread of `executor`'s io_context, the
// task's first steps run at once on the caller's stack, up to its first
// wait, before spawn_eager returns: a task that never waits is over by then,
// without a hop to another thread. Elsewhere it starts as spawn() does. Call
// it with no lock held that the task might take.
template <class T>
JoinHandle<T> spawn_eager(const boost::asio::any_io_executor& executor, Task<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(detail::new_task_strand(executor));
  state->launch(detail::run_task<T>(state, std::move(task)), true);
  return JoinHandle<T>(std::move(state));
}

}  // namespace runtime
