#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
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
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, T)>;

 public:
  // A claimed wait whose coroutine has not resumed yet.
  class Resumption {
   public:
    Resumption(Resumption&&) noexcept = default;
    Resumption& operator=(Resumption&&) noexcept = default;

    // Resumes the coroutine here and now when this thread runs its
    // executor's io_context and the executor is free; otherwise it resumes
    // in a later step of its executor. Call it holding no lock that the
    // coroutine might take.
    void run() && { boost::asio::dispatch(executor_, std::move(resume_)); }

   private:
    friend class Waiter;
    struct Resume {
      Handler handler;
      boost::asio::cancellation_slot slot;
      boost::system::error_code ec;
      T value;
      void operator()() {
        // On the coroutine's executor, where no cancellation can be emitted
        // meanwhile.
        slot.clear();
        std::move(handler)(ec, std::move(value));
      }
    };
    Resumption(Resume resume, boost::asio::any_io_executor executor)
        : resume_(std::move(resume)), executor_(std::move(executor)) {}
    void post() && { boost::asio::post(executor_, std::move(resume_)); }

    Resume resume_;
    boost::asio::any_io_executor executor_;
  };

  template <class H>
  explicit Waiter(H&& handler)
      : slot_(boost::asio::get_associated_cancellation_slot(handler)),
        executor_(boost::asio::get_associated_executor(handler)),
        handler_(std::forward<H>(handler)) {}

  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // A waiter dropped unfinished still resumes its coroutine, as cancelled.
  ~Waiter() {
    if (handler_)
      resumption(std::move(*handler_), boost::asio::error::operation_aborted, T{}).post();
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
  // already; `make` runs only when it has not. The coroutine resumes in a
  // later step of its executor. Gives whether it ran.
  template <class Make>
  bool complete_with(Make&& make) {
    auto taken = take_with(std::forward<Make>(make));
    if (!taken) return false;
    std::move(*taken).post();
    return true;
  }

  // As complete_with, but gives the resumption to the caller to run; none
  // when the wait had ended already.
  template <class Make>
  std::optional<Resumption> take_with(Make&& make) {
    auto handler = claim();
    if (!handler) return std::nullopt;
    return resumption(std::move(*handler), {}, std::forward<Make>(make)());
  }

  void cancel() {
    if (auto handler = claim())
      resumption(std::move(*handler), boost::asio::error::operation_aborted, T{}).post();
  }

 private:
  std::optional<Handler> claim() {
    std::lock_guard lock(mutex_);
    return std::exchange(handler_, std::nullopt);
  }

  Resumption resumption(Handler handler, boost::system::error_code ec, T value) {
    return Resumption({std::move(handler), slot_, ec, std::move(value)}, executor_);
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
