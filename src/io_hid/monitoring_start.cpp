/*
 * Starts device monitoring: builds the request from the state's filters, opens the stream and
 * leaves a spawned task reading it. The slots are shared with that task, which can therefore go on
 * after the caller has released the state's lock.
 */
#include <utility>

#include "io_hid/filter_rules.hpp"
#include "io_hid/hid_client.hpp"
#include "io_hid/hid_service.hpp"
#include "runtime/task.hpp"

namespace io_hid {

runtime::Task<std::expected<void, MonitoringStartError>> start_device_monitoring(
    const shared::HidState& state, DeviceContext devices) {
  auto request = monitoring_request(state.device_filters);
  // Checked before the client, so that an empty filter list succeeds even when no client is
  // connected.
  if (request.filters_size() == 0) co_return std::expected<void, MonitoringStartError>{};
  auto client = co_await get_hid_client(state);
  if (!client) co_return std::unexpected(MonitoringStartError{});
  auto stream = co_await call_start_device_monitoring(std::move(*client), std::move(request));
  if (!stream) co_return std::unexpected(MonitoringStartError{std::move(stream.error())});

  auto client_id = state.client_id;
  auto session_id = state.session_id;
  auto task_slot = state.monitoring_task;
  auto task = device_monitoring_task(std::move(*stream), std::move(client_id),
                                     std::move(session_id), std::move(devices));
  auto handle = runtime::spawn(std::move(task));
  {
    // The slot has its own lock, which is why a const state is enough to store the handle.
    auto slot = co_await task_slot->write();
    *slot = std::move(handle);
  }
  co_return std::expected<void, MonitoringStartError>{};
}

}  // namespace io_hid
