#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/detail/task_core.hpp"
#include "runtime/join_error.hpp"
#include "runtime/task.hpp"

namespace runtime {

namespace detail {
// Hands `work` to the current runtime's blocking pool.
void post_blocking(std::move_only_function<void()> work);
}  // namespace detail

// Runs `f` on the blocking pool (never on a worker thread) at once, and gives
// its result when awaited, or a JoinError when it threw (panicked). Work that
// was handed over runs to its end even when the awaiting task is aborted.
//
// g++ 12 destroys a lambda temporary that is part of a co_await expression
// twice, so a lambda with owning captures must be named (or the Task stored)
// before it is awaited:
//   auto work = spawn_blocking([guard = std::move(guard)] { ... });
//   auto result = co_await std::move(work);
template <class F>
Task<std::expected<std::invoke_result_t<F&>, JoinError>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::TaskState<R>>(boost::asio::any_io_executor());
  detail::post_blocking([state, work = std::optional<F>(std::move(f))]() mutable {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        (*work)();
      } else {
        state->value.emplace((*work)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // What the work holds (a lock guard, say) goes before its end is known.
    work.reset();
    state->finish(error);
  });
  return detail::join_state<R>(state);
}

}  // namespace runtime
