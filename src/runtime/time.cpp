#include "runtime/time.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/detail/manual_time.hpp"
#include "runtime/detail/steady_timers.hpp"

namespace runtime {

namespace {

// `from + step`, held at the clock's end instead of wrapping past it.
TimePoint later_by(TimePoint from, Duration step) {
  return step >= TimePoint::max() - from ? TimePoint::max() : from + step;
}

detail::SteadyTimers& timers_of(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<detail::SteadyTimers>(
      boost::asio::query(executor, boost::asio::execution::context));
}

}  // namespace

TimePoint now() {
  if (auto manual = detail::installed_manual_time()) return manual->now();
  return std::chrono::steady_clock::now();
}

Task<void> sleep(Duration duration) {
  if (auto manual = detail::installed_manual_time()) {
    co_await manual->wait_until(later_by(manual->now(), duration));
    co_return;
  }
  const auto deadline = later_by(std::chrono::steady_clock::now(), duration);
  co_await timers_of(co_await boost::asio::this_coro::executor).wait_until(deadline);
}

Task<void> sleep_until(TimePoint deadline) {
  if (auto manual = detail::installed_manual_time()) {
    co_await manual->wait_until(deadline);
    co_return;
  }
  co_await timers_of(co_await boost::asio::this_coro::executor).wait_until(deadline);
}

}  // namespace runtime
