#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace runtime::detail {

struct Waiter;

// The waiting room shared by the runtime's locks, channels and join handles:
// FIFO queues of suspended coroutines guarded by one mutex. A waiter whose
// coroutine is cancelled leaves its queue at once, and the ones behind it are
// looked at again. Completions always go through the waiter's own executor,
// never inline on the stack of whoever released the resource.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  WaitCore() = default;
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;
  virtual ~WaitCore();

 protected:
  // Suspends the calling coroutine in `queue` until admit_locked(queue, arg)
  // lets it through. Throws boost::system::system_error(operation_aborted)
  // when the coroutine is cancelled first. Call it without holding mutex_.
  boost::asio::awaitable<void> wait(int queue, std::uint64_t arg = 0);

  // With mutex_ held: lets waiters of `queue` through from its front for as
  // long as admit_locked() admits the front one.
  void wake_locked(int queue);

  bool has_waiters_locked(int queue) const { return !queues_[queue].empty(); }
  std::size_t waiters_locked(int queue) const { return queues_[queue].size(); }

  // With mutex_ held: whether the front waiter of `queue`, waiting with
  // `arg`, may go on now. Returning true hands it whatever it waited for.
  virtual bool admit_locked(int queue, std::uint64_t arg) = 0;

  mutable std::mutex mutex_;

 private:
  template <class Owner, class Entry>
  friend struct QueueCancel;
  void enqueue(int queue, std::uint64_t arg, std::shared_ptr<Waiter> waiter);
  void cancel(const std::shared_ptr<Waiter>& waiter);

  std::array<std::list<std::shared_ptr<Waiter>>, 2> queues_;
};

}  // namespace runtime::detail
