#include "runtime/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/detail/manual_time.hpp"

namespace runtime {

namespace {

// `from + step`, held at the clock's end instead of wrapping past it.
TimePoint later_by(TimePoint from, Duration step) {
  return step >= TimePoint::max() - from ? TimePoint::max() : from + step;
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
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep_until(TimePoint deadline) {
  if (auto manual = detail::installed_manual_time()) {
    co_await manual->wait_until(deadline);
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace runtime
