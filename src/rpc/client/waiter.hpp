#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/task.hpp"

namespace rpc::client_detail {

// One suspended coroutine waiting for a value that code on another strand
// produces. Whoever claims it first decides how the wait ends: the producer
// with a value, or a cancellation of the coroutine with operation_aborted.
// The coroutine always resumes on its own executor.
template <class T>
class Waiter {
 public:
  template <class Handler>
  explicit Waiter(Handler&& handler)
      : slot_(boost::asio::get_associated_cancellation_slot(handler)),
        executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked)),
        handler_(std::forward<Handler>(handler)) {}

  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // A waiter dropped unfinished still resumes its coroutine, as cancelled.
  ~Waiter() {
    if (handler_) resume(std::move(*handler_), boost::asio::error::operation_aborted, T{});
  }

  // Lets a cancellation of the coroutine end the wait.
  static void arm(const std::shared_ptr<Waiter>& self) {
    if (!self->slot_.is_connected()) return;
    self->slot_.assign([weak = std::weak_ptr<Waiter>(self)](boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto waiter = weak.lock()) waiter->cancel();
    });
  }

  // Ends the wait with the value that `make` builds, unless it has ended
  // already; `make` runs only when it has not. Gives whether it ran.
  template <class Make>
  bool complete_with(Make&& make) {
    auto handler = claim();
    if (!handler) return false;
    resume(std::move(*handler), {}, std::forward<Make>(make)());
    return true;
  }

  void cancel() {
    if (auto handler = claim())
      resume(std::move(*handler), boost::asio::error::operation_aborted, T{});
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, T)>;

  std::optional<Handler> claim() {
    std::lock_guard lock(mutex_);
    return std::exchange(handler_, std::nullopt);
  }

  void resume(Handler handler, boost::system::error_code ec, T value) {
    boost::asio::post(executor_, [handler = std::move(handler), slot = slot_, ec,
                                  value = std::move(value)]() mutable {
      slot.clear();
      std::move(handler)(ec, std::move(value));
    });
  }

  std::mutex mutex_;
  boost::asio::cancellation_slot slot_;
  boost::asio::any_io_executor executor_;
  std::optional<Handler> handler_;
};

// Suspends the calling coroutine and hands a waiter for it to a copy of
// `park`, which arranges for someone to complete it. Throws
// boost::system::system_error (operation_aborted) when the coroutine is
// cancelled first. Pass `park` as a named object, not a temporary.
template <class T, class Park>
runtime::Task<T> wait_for(const Park& park) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code, T)>(
      [](auto handler, Park park) {
        auto waiter = std::make_shared<Waiter<T>>(std::move(handler));
        Waiter<T>::arm(waiter);
        park(std::move(waiter));
      },
      boost::asio::use_awaitable, park);
}

}  // namespace rpc::client_detail
