#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/detail/queue_cancel.hpp"
#include "runtime/time.hpp"

namespace runtime::detail {

struct Sleeper;
using SleeperPtr = std::shared_ptr<Sleeper>;

// The sleepers of one clock by deadline (the earliest first, equal ones in
// the order they came). Not locked: its owner locks it.
class SleeperQueue {
 public:
  // True when `sleeper` is now the earliest.
  bool add(TimePoint deadline, const SleeperPtr& sleeper);
  // False when `sleeper` was not queued (it was woken already).
  bool remove(const SleeperPtr& sleeper);
  // Moves the sleepers due at `now` to the end of `due`, earliest first.
  void take_due(TimePoint now, std::vector<SleeperPtr>& due);
  std::vector<SleeperPtr> take_all();

  std::size_t size() const { return sleepers_.size(); }
  std::optional<TimePoint> next_deadline() const;

 private:
  std::multimap<TimePoint, SleeperPtr> sleepers_;
};

// A coroutine suspended until a deadline.
struct Sleeper {
  std::move_only_function<void(boost::system::error_code)> handler;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
  std::multimap<TimePoint, SleeperPtr>::iterator position;
  bool queued = false;
};

// Resumes the sleeper on its own executor, where removing its cancellation
// handler cannot race an emission: queued there, or run here at once when
// this thread may run it.
enum class Resume { Queued, HereIfAllowed };
void wake(Sleeper& sleeper, boost::system::error_code ec, Resume how);

// For an owner's enqueue, under its lock, once `sleeper` is queued:
// cancelling the sleeper takes it out of the owner's queue. Owner has
// cancel(const SleeperPtr&).
template <class Owner>
void cancel_through(Owner& owner, const SleeperPtr& sleeper) {
  if (sleeper->slot.is_connected()) {
    sleeper->slot.template emplace<QueueCancel<Owner, Sleeper>>(
        QueueCancel<Owner, Sleeper>{owner.weak_from_this(), sleeper});
  }
}

// Suspends the awaiting coroutine until `owner` wakes it: the operation
// hands a new sleeper to owner.enqueue(deadline, sleeper). Throws
// boost::system::system_error(operation_aborted) when it is cancelled.
template <class Owner>
auto sleep_on(Owner& owner, TimePoint deadline) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code)>(
      [&owner, deadline](auto handler) {
        auto sleeper = std::make_shared<Sleeper>();
        sleeper->executor = boost::asio::get_associated_executor(handler);
        sleeper->slot = boost::asio::get_associated_cancellation_slot(handler);
        sleeper->handler = [handler = std::move(handler)](boost::system::error_code ec) mutable {
          std::move(handler)(ec);
        };
        owner.enqueue(deadline, std::move(sleeper));
      },
      boost::asio::use_awaitable);
}

}  // namespace runtime::detail
