#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/task.hpp"

namespace rpc::detail {

// Wakes coroutines that wait for shared state to change. A waiter takes a
// ticket while it holds the state's lock and still sees the old state, then
// waits on it after unlocking: a notify in between is never lost. Safe to use
// from any thread; waiters resume on their own executors.
class Notifier {
 public:
  using Ticket = std::uint64_t;

  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  Ticket ticket() const;
  void notify_all();

  // Completes once notify_all() has run after `ticket` was taken. Throws
  // operation_aborted when the waiting coroutine is cancelled first.
  runtime::Task<void> wait(Ticket ticket);

  // Waits until `ready()` holds; `ready` is evaluated with `mutex` locked.
  template <class Pred>
  runtime::Task<void> wait_until(std::mutex& mutex, Pred ready) {
    for (;;) {
      Ticket t;
      {
        std::lock_guard lock(mutex);
        if (ready()) co_return;
        t = ticket();
      }
      co_await wait(t);
    }
  }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rpc::detail
