#pragma once

#include <boost/asio/execution_context.hpp>
#include <memory>

#include "runtime/time.hpp"

namespace runtime::detail {

// The steady clock's sleepers of one execution context, woken by two
// timerfds of their own in the context's reactor. Asio's timers set their
// timerfd again after every expiry (to the next timer, or five minutes out),
// so a lone short pause beside a long one costs two timerfd_settime per
// pause. Here an expiry sets nothing when the other timerfd already holds
// the next deadline, or when none is left (a one-shot timerfd is disarmed
// once it fires), and the reactor sees the next expiry through the
// descriptor's edge-triggered registration with neither a read nor an
// epoll_ctl. One lit device thus costs one timerfd_settime per frame.
class SteadyTimers : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit SteadyTimers(boost::asio::execution_context& context);
  ~SteadyTimers() override;

  // The awaitable completes at `deadline` (queued on the awaiting
  // coroutine's executor at once when it has passed); a cancellation ends
  // it with operation_aborted.
  boost::asio::awaitable<void> wait_until(TimePoint deadline);

  class State;

 private:
  void shutdown() override;

  std::shared_ptr<State> state_;
};

}  // namespace runtime::detail
