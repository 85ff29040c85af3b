#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/detail/task_core.hpp"
#include "runtime/task.hpp"

namespace runtime {

// The multi-threaded runtime: one io_context and a pool of worker threads
// that share its work (one of them waits in its reactor, the others take the
// steps queued behind a busy one), and a blocking pool for work that must not
// hold up a worker. One lives at a time; it aborts the tasks still running
// when it is destroyed.
class Runtime {
 public:
  // Starts `workers` worker threads (0: the default, two) and the blocking
  // pool. Throws std::system_error when a thread cannot be started,
  // std::logic_error when another runtime is live.
  explicit Runtime(std::size_t workers = 0);

  // Aborts every task still running and gives them a moment to unwind, then
  // stops the workers and waits for blocking work already running.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The live runtime; throws std::logic_error when there is none.
  static Runtime& current();
  static Runtime* try_current();

  boost::asio::any_io_executor executor() const;
  boost::asio::thread_pool& blocking_pool();
  std::size_t worker_count() const;

  // Waits until all blocking work handed over (spawn_blocking) before this
  // call has run to its end; work handed over meanwhile is not waited for,
  // so tasks that go on handing work over cannot hold the caller up.
  void wait_for_blocking_work();

  // True on one of this process's runtime worker threads.
  static bool on_worker_thread();

  // Runs `task` to its end on the runtime from a thread outside it (never a
  // worker) and gives its value, or rethrows its exception.
  template <class T>
  T block_on(Task<T> task);

  // For spawn(): the runtime aborts the tasks it tracks when it shuts down.
  void track(const std::shared_ptr<detail::TaskCore>& task);
  void untrack(const detail::TaskCore& task);

  // For spawn_blocking(): hands `work` to the blocking pool, counted for
  // wait_for_blocking_work().
  void post_blocking(std::move_only_function<void()> work);

 private:
  void run_to_end(Task<void> body);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
template <class T>
Task<void> store_result(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T Runtime::block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    run_to_end(std::move(task));
  } else {
    std::optional<T> out;
    run_to_end(detail::store_result(std::move(task), out));
    return std::move(*out);
  }
}

// The process entry: builds a runtime (a failure is the fatal check "Failed
// building the Runtime"), runs `main_flow` on it with block_on and shuts the
// runtime down. Returns the exit code: 0 when the flow succeeded; 1 when it
// returned an error, after printing "Error: " and the error (already in its
// debug form) as a line on standard error; 101 when a fatal check or any other
// exception ended the flow.
int run_main(std::function<Task<std::expected<void, std::string>>()> main_flow);

// The same as the process's end: runs `main_flow`, passes the exit code
// through `adjust_code` when given, waits for the blocking work already
// handed over (a store write, a port clean-up) and ends the process with the
// code. The runtime is not shut down first: its tasks end with the process,
// and the process-wide instances (whose clients belong to the runtime's
// io_context) are never destroyed after it.
[[noreturn]] void run_main_and_exit(
    std::function<Task<std::expected<void, std::string>>()> main_flow,
    std::function<int(int)> adjust_code = {});

}  // namespace runtime
