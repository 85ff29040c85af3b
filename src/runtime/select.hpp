#pragma once

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/detail/select_core.hpp"
#include "runtime/detail/task_core.hpp"
#include "runtime/task.hpp"

namespace runtime {

template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <class A, class B>
class SelectState final : public SelectCore {
 public:
  using SelectCore::SelectCore;
  std::optional<SelectValue<A>> first;
  std::optional<SelectValue<B>> second;
};

template <int I, class T, class State>
Task<void> run_branch(std::shared_ptr<State> state, Task<T> body) {
  auto& out = [&]() -> auto& {
    if constexpr (I == 0) {
      return state->first;
    } else {
      return state->second;
    }
  }
  ();
  if (!state->begin(I)) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      out.emplace();
    } else {
      out.emplace(co_await std::move(body));
    }
  } catch (...) {
    state->errors[I] = std::current_exception();
  }
  state->branch_done(I);
}

}  // namespace detail

// Runs both tasks; the first to end wins and the other is cancelled (this
// waits until it has ended). When both end at once either may win, chosen at
// random. Gives the winner's value (void as std::monostate) or rethrows its
// exception; the loser's outcome is dropped. Cancelling the select cancels
// both.
template <class A, class B>
Task<std::variant<SelectValue<A>, SelectValue<B>>> select_random(Task<A> a, Task<B> b) {
  using Result = std::variant<SelectValue<A>, SelectValue<B>>;
  auto state = std::make_shared<detail::SelectState<A, B>>(
      detail::new_strand(co_await boost::asio::this_coro::executor));
  auto first = detail::run_branch<0>(state, std::move(a));
  auto second = detail::run_branch<1>(state, std::move(b));
  if (detail::SelectCore::draw() == 0) {
    state->start(0, std::move(first), std::move(second));
  } else {
    state->start(1, std::move(second), std::move(first));
  }

  std::exception_ptr cancelled;
  try {
    co_await state->wait_decided();
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (!cancelled) {
    // A cancellation can also come while the loser is still ending.
    try {
      co_await state->wait_all_done();
    } catch (...) {
      cancelled = std::current_exception();
    }
  }
  if (cancelled) {
    state->cancel_all();
    // The branches may refer to the caller's frame: never return before both
    // have ended, however often the select itself is cancelled meanwhile.
    for (bool done = false; !done;) {
      co_await boost::asio::this_coro::reset_cancellation_state();
      try {
        co_await state->wait_all_done();
        done = true;
      } catch (...) {
      }
    }
    std::rethrow_exception(cancelled);
  }

  const int winner = state->winner();
  if (state->errors[winner]) std::rethrow_exception(state->errors[winner]);
  if (winner == 0) co_return Result(std::in_place_index<0>, std::move(*state->first));
  co_return Result(std::in_place_index<1>, std::move(*state->second));
}

}  // namespace runtime
