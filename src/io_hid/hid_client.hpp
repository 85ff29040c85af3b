#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "io_hid/device_connect.hpp"
#include "rpc/client/server_stream.hpp"
#include "rpc/status.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shared/global_instances.hpp"

namespace io_hid {

// The store of the device filters, below the data directory.
inline constexpr std::string_view kFilterStore = "hid_filters_v2";

// Every function here works on a HidState whose HID_STATE lock its caller
// holds (a read lock unless a write lock is said).

// A copy of the state's client, or none when its slot is empty.
runtime::Task<std::optional<shared::HidServiceClient>> get_hid_client(
    const shared::HidState& state);

// Copies of the client and the session id for one report call. None after
// "❌ HID GRPC Failed to Get Client" or "❌ HID GRPC Failed to Get Session
// ID" on standard error.
runtime::Task<std::optional<std::pair<shared::HidServiceClient, std::string>>>
get_client_and_session_id(const shared::HidState& state);

// Write lock. Copies the CommonHid client of `active_clients` into the state,
// unless it holds one, printing how that went; then loads the filters as
// update_device_filters does.
runtime::Task<void> connect_hid_client(shared::HidState& state,
                                       runtime::Shared<shared::ActiveClients> active_clients,
                                       std::filesystem::path db_root);

// Write lock. Replaces the state's filters with those stored in kFilterStore
// below `db_root`, in key order; a value that does not decode, or whose
// report_count is above kMaxReportCount, is left out after its line. A store
// that cannot be opened or read is the fatal check "Failed to open database".
runtime::Task<void> update_device_filters(shared::HidState& state, std::filesystem::path db_root);

// Takes the caller's write lock over and restarts device monitoring from
// scratch: reloads the filters (keeping the old ones when the store fails),
// aborts the monitoring task, releases the lock while every device is
// removed and destroyed, then under the write lock again starts monitoring
// with the filters. Returns holding no lock. Fails, after running every step
// it can, with the store's status, or when monitoring did not start.
runtime::Task<std::expected<void, rpc::Status>> update_device_filters(
    runtime::WriteGuard<shared::HidState> guard, std::filesystem::path db_root,
    DeviceContext devices);

// Prints the bridge's version lines. Fatal checks: "❌ HID GRPC Failed to Get
// Client" for an empty client slot, "❌ HID GRPC Get Version Response is None"
// with the status for a failed call.
runtime::Task<void> get_hid_version(const shared::HidState& state);

// Why device monitoring did not start.
struct MonitoringStartError {
  // None: the state holds no client.
  std::optional<rpc::Status> call_status;

  // "❌ HID GRPC Failed to Get Client", or "❌ HID GRPC Failed to Start Device
  // Monitoring: " and the status's debug form.
  std::string line() const;
};

// Opens the monitoring stream with one filter per entry of the state's
// filters, spawns device_monitoring_task on it and stores its handle in the
// state's slot (a handle found there is dropped, its task left running).
// With no filters it does nothing and succeeds.
runtime::Task<std::expected<void, MonitoringStartError>> start_device_monitoring(
    const shared::HidState& state, DeviceContext devices);

// One device event of the monitoring stream: types 1 and 4 attach, 0 and 2
// detach, 3 detaches unless `own_client_id` holds the device, others do
// nothing. An event without a device is reported and changes nothing.
runtime::Task<void> handle_device_event(const DeviceContext& devices, const hid::DeviceEvent& event,
                                        std::uint64_t own_client_id);

// Reads the monitoring stream until it ends or fails: records each
// ClientInfo in the two slots and handles each device event in order. An
// item that does not decode, an item without content and an event without a
// device are reported and skipped.
runtime::Task<void> device_monitoring_task(rpc::ServerStream stream,
                                           shared::SharedSlot<std::uint64_t> client_id,
                                           shared::SharedSlot<std::string> session_id,
                                           DeviceContext devices);

}  // namespace io_hid
