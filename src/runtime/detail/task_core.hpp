#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/detail/wait_core.hpp"
#include "runtime/join_error.hpp"

namespace runtime::detail {

// The executor of the live runtime; throws std::logic_error when there is none.
boost::asio::any_io_executor current_executor();

// A new strand over `executor` (over its inner executor when it is a strand)
// that is entered only by posting: nothing handed to it runs on the stack of
// whoever handed it over.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

// A new strand over `executor` (as new_strand) that may also be entered at
// once: work handed to it on a thread of its io_context while it is idle
// runs there, and so does an I/O or timer completion that arrives while it
// is idle, without another pass through the io_context's queue.
boost::asio::any_io_executor new_task_strand(const boost::asio::any_io_executor& executor);

// The shared state of one task: its id, how it ended, its joiners and the
// signal that aborts it. Spawned tasks run on a strand of their own, so the
// abort signal is emitted there and never races the task's own steps.
class TaskCore : public WaitCore {
 public:
  // `strand` is where the task runs; a default (empty) one marks work on the
  // blocking pool, which cannot be aborted.
  explicit TaskCore(boost::asio::any_io_executor strand);
  ~TaskCore() override;

  std::uint64_t id() const { return id_; }
  bool is_finished() const { return finished_.load(std::memory_order_acquire); }
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }

  // Cancels the task at its next suspension point; a task that has not begun
  // yet ends as cancelled without running.
  void abort();

  // Called by the task as its first step: false when it was aborted before
  // it began, in which case it has been recorded as cancelled.
  bool begin();

  // Records how the task ended (no exception: it gave its value; any
  // exception after an abort: cancelled) and wakes the joiners. Called once,
  // from the task itself.
  void finish(std::exception_ptr error);
  void finish_cancelled();

  // Suspends until the task has ended; throws operation_aborted when the
  // waiting coroutine is cancelled (the task itself goes on).
  boost::asio::awaitable<void> wait_finished();

  // How the task ended, once is_finished(): nullopt when it gave its value.
  const std::optional<JoinError>& error() const { return error_; }

  // Starts `body` on the strand with the abort signal bound to it, and lets
  // the runtime abort it at shut-down. `at_once`: its first steps may run on
  // the caller's stack; otherwise it begins in a step of its own.
  void launch(boost::asio::awaitable<void> body, bool at_once);

 private:
  bool admit_locked(int queue, std::uint64_t arg) override;
  void mark_finished();

  const std::uint64_t id_;
  boost::asio::any_io_executor strand_;
  boost::asio::cancellation_signal signal_;
  bool started_ = false;  // touched only on the strand
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
  std::optional<JoinError> error_;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<T> value;
};

template <>
class TaskState<void> final : public TaskCore {
 public:
  using TaskCore::TaskCore;
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state,
                                      boost::asio::awaitable<T> body) {
  if (!state->begin()) co_return;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      state->value.emplace(co_await std::move(body));
    }
  } catch (...) {
    error = std::current_exception();
  }
  state->finish(error);
}

template <class T>
boost::asio::awaitable<std::expected<T, JoinError>> join_state(
    std::shared_ptr<TaskState<T>> state) {
  if (!state->is_finished()) co_await state->wait_finished();
  if (state->error()) co_return std::unexpected(*state->error());
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, JoinError>();
  } else {
    co_return std::move(*state->value);
  }
}

}  // namespace runtime::detail
