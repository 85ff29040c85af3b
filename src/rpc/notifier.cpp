/*
 * Parks each waiting coroutine as an entry in a list guarded by one mutex, beside a counter that
 * each notify raises. Whoever takes an entry off the list under that mutex, be it a notify, a
 * cancellation or the destructor, is the one that completes it, so no waiter is completed twice.
 * Completion runs after the mutex is released.
 */
#include "rpc/notifier.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <list>
#include <utility>

namespace rpc::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct Op {
  std::move_only_function<void(error_code)> complete;
};

}  // namespace

struct Notifier::State {
  std::mutex mutex;
  Ticket generation = 0;
  std::list<std::shared_ptr<Op>> ops;

  // An op no longer in the list was already taken by a notify or the destructor, so the
  // cancellation does nothing.
  void cancel(const std::shared_ptr<Op>& op) {
    std::unique_lock lock(mutex);
    for (auto it = ops.begin(); it != ops.end(); ++it) {
      if (*it == op) {
        ops.erase(it);
        lock.unlock();
        op->complete(asio::error::operation_aborted);
        return;
      }
    }
  }
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}

Notifier::~Notifier() {
  std::list<std::shared_ptr<Op>> ops;
  {
    std::lock_guard lock(state_->mutex);
    ops.swap(state_->ops);
  }
  for (auto& op : ops) op->complete(asio::error::operation_aborted);
}

Notifier::Ticket Notifier::ticket() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation;
}

void Notifier::notify_all() {
  std::list<std::shared_ptr<Op>> ops;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    ops.swap(state_->ops);
  }
  for (auto& op : ops) op->complete(error_code());
}

runtime::Task<void> Notifier::wait(Ticket ticket) {
  auto initiate = [state = state_, ticket](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<Op>();
    // Completions are posted so a waiter never resumes on the notifier's stack.
    op->complete = [h = std::move(handler)](error_code ec) mutable {
      // Read before `h` is moved into the posted lambda.
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
    std::unique_lock lock(state->mutex);
    // With ticket 5, a notify that ran before this lock has made the generation 6, so the wait
    // completes at once instead of sleeping until the next notify.
    if (state->generation != ticket) {
      lock.unlock();
      op->complete(error_code());
      return;
    }
    state->ops.push_back(op);
    if (slot.is_connected()) {
      // Weak pointers keep the slot from prolonging the life of the state or of the op, which owns
      // the handler.
      slot.assign([weak_state = std::weak_ptr<State>(state),
                   weak_op = std::weak_ptr<Op>(op)](asio::cancellation_type) {
        auto s = weak_state.lock();
        auto o = weak_op.lock();
        if (s && o) s->cancel(o);
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace rpc::detail
