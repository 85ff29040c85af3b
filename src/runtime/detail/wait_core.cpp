/*
 * Suspends coroutines in FIFO queues and resumes them by posting to their own executors. wait()
 * wraps the suspended coroutine in a Waiter and enqueue() files it; wake_locked() then asks the
 * derived class's admit_locked() about the front one. A waiter leaves its queue either there or in
 * cancel(), and both clear its queued flag under mutex_ before complete() posts the result, so it
 * is resumed once.
 */
#include "runtime/detail/wait_core.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

#include "runtime/detail/queue_cancel.hpp"

namespace runtime::detail {

using Handler = std::move_only_function<void(boost::system::error_code)>;

struct Waiter {
  Handler handler;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
  // Usable only while queued is true; list iterators survive changes to other entries, so cancel()
  // can erase from the middle directly.
  std::list<std::shared_ptr<Waiter>>::iterator position;
  int queue = 0;
  std::uint64_t arg = 0;
  bool queued = false;
};

namespace {

struct Resume {
  Handler handler;
  boost::asio::cancellation_slot slot;
  boost::system::error_code ec;

  Resume(Handler h, boost::asio::cancellation_slot s, boost::system::error_code e)
      : handler(std::move(h)), slot(s), ec(e) {}
  void operator()() {
    // The slot is cleared first because the resumed coroutine may install a handler for its next
    // wait in it, which a later clear would remove.
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  }
};

// Resumes the waiter through its own executor. The cancellation handler is
// removed there too, where it cannot race an emission on the waiter's side.
void complete(Waiter& waiter, boost::system::error_code ec) {
  boost::asio::post(waiter.executor, Resume(std::move(waiter.handler), waiter.slot, ec));
}

}  // namespace

WaitCore::~WaitCore() = default;

boost::asio::awaitable<void> WaitCore::wait(int queue, std::uint64_t arg) {
  // Keeps the core alive while this coroutine waits in it. The initiation
  // captures no owning pointer: g++ 12 may destroy the temporaries of a
  // co_await expression twice.
  const auto keep_alive = shared_from_this();
  WaitCore* core = this;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(
      [core, queue, arg](auto handler) {
        auto waiter = std::make_shared<Waiter>();
        // Executor and slot are read before the handler is moved into a wrapper that hides them.
        waiter->executor = boost::asio::get_associated_executor(handler);
        waiter->slot = boost::asio::get_associated_cancellation_slot(handler);
        waiter->handler = [handler = std::move(handler)](boost::system::error_code ec) mutable {
          std::move(handler)(ec);
        };
        core->enqueue(queue, arg, std::move(waiter));
      },
      boost::asio::use_awaitable);
}

void WaitCore::enqueue(int queue, std::uint64_t arg, std::shared_ptr<Waiter> waiter) {
  std::lock_guard lock(mutex_);
  auto& list = queues_[queue];
  waiter->queue = queue;
  waiter->arg = arg;
  waiter->queued = true;
  waiter->position = list.insert(list.end(), waiter);
  // Installed before wake_locked(), which may post the resumption at once; the Resume could
  // otherwise clear the slot before the handler was in it.
  if (waiter->slot.is_connected()) {
    waiter->slot.emplace<QueueCancel<WaitCore, Waiter>>(
        QueueCancel<WaitCore, Waiter>{weak_from_this(), waiter});
  }
  wake_locked(queue);
}

void WaitCore::wake_locked(int queue) {
  auto& list = queues_[queue];
  // A refused front waiter holds back those behind it: if arguments 1, 3, 1 wait and 3 is refused,
  // the last 1 stays queued too.
  while (!list.empty() && admit_locked(queue, list.front()->arg)) {
    auto waiter = std::move(list.front());
    list.pop_front();
    waiter->queued = false;
    complete(*waiter, {});
  }
}

void WaitCore::cancel(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  // An admission that came first stands: its success is already posted and position no longer
  // points into the list.
  if (!waiter->queued) return;
  queues_[waiter->queue].erase(waiter->position);
  waiter->queued = false;
  complete(*waiter, boost::asio::error::operation_aborted);
  // The removed waiter may have been a refused front one, and the next may be admissible.
  wake_locked(waiter->queue);
}

}  // namespace runtime::detail
