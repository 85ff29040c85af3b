#include "io_hid/hid_client.hpp"

#include <utility>
#include <variant>

#include "io_hid/filter_load.hpp"
#include "io_hid/hid_service.hpp"
#include "io_hid/status_debug.hpp"
#include "rpc/client/status_text.hpp"
#include "runtime/console_line.hpp"
#include "runtime/fatal.hpp"

namespace io_hid {

namespace {

runtime::Task<std::optional<shared::HidServiceClient>> active_hid_client(
    runtime::Shared<shared::ActiveClients> active_clients) {
  auto clients = co_await active_clients->read();
  const auto entry = clients->find(ondara_manager::CommonHid);
  if (entry == clients->end()) co_return std::nullopt;
  if (const auto* client = std::get_if<shared::HidServiceClient>(&entry->second)) {
    runtime::print_line("✅ HID GRPC Connected");
    co_return *client;
  }
  runtime::print_line("❌ HID GRPC Failed to Connect");
  co_return std::nullopt;
}

runtime::Task<void> abort_monitoring_task(const shared::HidState& state) {
  auto slot = co_await state.monitoring_task->write();
  // Emptying the slot before the abort means a second call finds no task and does nothing.
  auto task = std::exchange(*slot, std::nullopt);
  if (task) task->abort();
}

// The store's failure as the status this layer reports.
rpc::Status store_failure(const db::StoreError& error) {
  return rpc::Status::internal(error.text);
}

// A missing client gives FailedPrecondition. A failed call gives Unavailable whatever its own code
// was, with the original status kept only as text.
rpc::Status restart_failure(const MonitoringStartError& error) {
  if (!error.call_status) {
    return {rpc::StatusCode::FailedPrecondition,
            "Device monitoring did not restart: no HID bridge client"};
  }
  return {rpc::StatusCode::Unavailable,
          "Device monitoring did not restart: " + rpc::status_text(*error.call_status)};
}

}  // namespace

std::string MonitoringStartError::line() const {
  if (!call_status) return "❌ HID GRPC Failed to Get Client";
  return "❌ HID GRPC Failed to Start Device Monitoring: " + status_debug(*call_status);
}

runtime::Task<void> connect_hid_client(shared::HidState& state,
                                       runtime::Shared<shared::ActiveClients> active_clients,
                                       std::filesystem::path db_root) {
  bool has_client = false;
  {
    auto client = co_await state.client->read();
    has_client = client->has_value();
  }
  if (has_client) {
    runtime::print_line("✅ HID GRPC Already Has Client");
  } else {
    auto client = co_await active_hid_client(std::move(active_clients));
    if (client) {
      auto slot = co_await state.client->write();
      *slot = std::move(*client);
    } else {
      runtime::print_line("⚠️ HID GRPC Client not available in ACTIVE_CLIENTS yet");
    }
  }
  co_await update_device_filters(state, std::move(db_root));
}

runtime::Task<void> update_device_filters(shared::HidState& state, std::filesystem::path db_root) {
  auto filters = co_await load_device_filters(std::move(db_root));
  if (!filters) {
    runtime::fatal("Failed to open database", status_debug(store_failure(filters.error())));
  }
  state.device_filters = std::move(*filters);
}

runtime::Task<std::expected<void, rpc::Status>> update_device_filters(
    runtime::WriteGuard<shared::HidState> guard, std::filesystem::path db_root,
    DeviceContext devices) {
  std::optional<rpc::Status> failure;
  auto filters = co_await load_device_filters(std::move(db_root));
  if (filters) {
    guard->device_filters = std::move(*filters);
  } else {
    runtime::print_line("❌ HID Filters Values Failed: " + filters.error().text);
    failure = store_failure(filters.error());
  }
  co_await abort_monitoring_task(*guard);
  {
    // Devices are removed without HID_STATE: a device operation that holds
    // the registry may be waiting for it.
    auto released = std::move(guard);
  }
  co_await remove_all_devices(devices.registry);

  auto state = co_await devices.hid_state->write();
  co_await abort_monitoring_task(*state);
  auto started = co_await start_device_monitoring(*state, devices);
  if (!started) {
    runtime::eprint_line(started.error().line());
    if (!failure) failure = restart_failure(started.error());
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, rpc::Status>{};
}

runtime::Task<void> get_hid_version(const shared::HidState& state) {
  runtime::print_line("--- HID GRPC Version ---");
  runtime::print_line("🔍 Getting HID GRPC Version...");
  auto client = co_await get_hid_client(state);
  if (!client) runtime::fatal("❌ HID GRPC Failed to Get Client");
  const auto version = co_await call_get_version(std::move(*client));
  if (!version) {
    runtime::fatal("❌ HID GRPC Get Version Response is None", status_debug(version.error()));
  }
  runtime::print_line("✅ Get Version Success!");
  runtime::print_line("   -Base Version: " + version->base_version());
  runtime::print_line("   -Git Hash: " + version->git_hash());
  runtime::print_line("   -Full Version: " + version->full_version());
}

}  // namespace io_hid
