#include "io_qx_device/task_slot.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

namespace io_qx_device {

namespace {

runtime::Task<void> join_ignoring_outcome(const runtime::JoinHandle<void>& handle) {
  // Only the end matters: an aborted task joins as cancelled.
  (void)co_await handle.join();
}

}  // namespace

TaskSlot new_task_slot() {
  return std::make_shared<runtime::RwLock<std::optional<runtime::JoinHandle<void>>>>();
}

runtime::Task<bool> is_running(const TaskSlot& slot) {
  const auto handle = co_await slot->read();
  co_return handle->has_value() && !(*handle)->is_finished();
}

runtime::Task<void> wait_for_end(const runtime::JoinHandle<void>& handle) {
  std::exception_ptr cancelled;
  try {
    co_await join_ignoring_outcome(handle);
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (!cancelled) co_return;
  // The waiter's own abort must not let the task outlive the wait: the task
  // has been aborted and ends at its next suspension point.
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await join_ignoring_outcome(handle);
  std::rethrow_exception(cancelled);
}

runtime::Task<void> abort_and_wait(std::optional<runtime::JoinHandle<void>> handle) {
  if (!handle) co_return;
  handle->abort();
  co_await wait_for_end(*handle);
}

runtime::Task<void> abort_task(const TaskSlot& slot) {
  std::optional<runtime::JoinHandle<void>> handle;
  {
    auto guard = co_await slot->write();
    handle = std::exchange(*guard, std::nullopt);
    if (handle) handle->abort();
  }
  if (handle) co_await wait_for_end(*handle);
}

runtime::Task<void> replace_task(const TaskSlot& slot, runtime::Task<void> body) {
  auto guard = co_await slot->write();
  co_await abort_and_wait(std::exchange(*guard, std::nullopt));
  *guard = runtime::spawn(std::move(body));
}

}  // namespace io_qx_device
