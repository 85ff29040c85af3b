/*
 * Suspends the calling coroutine until SIGINT arrives, and returns a failed registration as an
 * OsError.
 */
#include "platform/ctrl_c.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>

namespace platform {

runtime::Task<std::expected<void, OsError>> wait_for_ctrl_c() {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  boost::system::error_code error;
  // Registering comes before the wait, so a signal that arrives in between is queued by the set.
  signals.add(SIGINT, error);
  if (error) co_return std::unexpected(OsError{error.value()});
  // Removing the last registration restores the default action.
  co_await signals.async_wait(boost::asio::use_awaitable);
  co_return std::expected<void, OsError>{};
}

}  // namespace platform
