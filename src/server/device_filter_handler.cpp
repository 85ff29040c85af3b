#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/operations.hpp"
#include "io_hid/device_connect.hpp"
#include "io_hid/filter_rules.hpp"
#include "io_hid/hid_client.hpp"
#include "io_hid/report_rules.hpp"
#include "runtime/console_line.hpp"
#include "runtime/task.hpp"
#include "server/error_status.hpp"
#include "server/filter_key.hpp"
#include "server/my_ondara_manager.hpp"

namespace server {

namespace {

using Batch = std::vector<std::pair<std::string, std::string>>;

// One pair per distinct key; a later filter with the same key wins.
std::expected<Batch, rpc::Status> filter_batch(const pb::AddDeviceFilterRequest& request) {
  std::map<std::string, std::string> pairs;
  for (const auto& filter : request.filters()) {
    if (const auto count = io_hid::oversized_report_count(filter)) {
      return std::unexpected(rpc::Status::invalid_argument(
          fmt::format("Invalid report_count {}: a report carries at most {} bytes after its id.",
                      *count, io_hid::kMaxReportCount)));
    }
    // Assignment through operator[] overwrites, so of two filters that differ only in fields
    // filter_key leaves out, the second is kept.
    pairs[filter_key(filter)] = filter.SerializeAsString();
  }
  return Batch(pairs.begin(), pairs.end());
}

runtime::Task<std::expected<void, rpc::Status>> restart_monitoring(io_hid::DeviceContext devices,
                                                                   std::filesystem::path db_root) {
  auto state = co_await devices.hid_state->write();
  // The guard moves into the update, which therefore starts with exclusive access to hid_state.
  co_return co_await io_hid::update_device_filters(std::move(state), std::move(db_root),
                                                   std::move(devices));
}

}  // namespace

Outcome<pb::AddDeviceFilterResponse> MyOndaraManager::add_device_filter(
    pb::AddDeviceFilterRequest request) const {
  if (auto session = co_await validate_session(request.session_id()); !session) {
    co_return std::unexpected(std::move(session.error()));
  }
  auto batch = filter_batch(request);
  if (!batch) co_return std::unexpected(std::move(batch.error()));
  auto stored = co_await db::insert_batch(context_.db_root, std::string(io_hid::kFilterStore),
                                          std::move(*batch));
  if (!stored) co_return std::unexpected(store_error_status(stored.error()));
  runtime::print_line("✅ HID Filters Inserted Successfully, Wait to Update Device Filters...");

  // A task of its own, so that a caller who goes away cannot cut the restart
  // short between the removal of the devices and the new stream.
  auto devices = io_hid::process_devices();
  devices.registry = context_.device_registry;
  devices.loop_check = context_.device_loop_check;
  auto restart = runtime::spawn(restart_monitoring(std::move(devices), context_.db_root));
  auto restarted = co_await restart.join();
  if (!restarted) {
    co_return std::unexpected(join_error_status(restarted.error()));
  }
  if (!*restarted) co_return std::unexpected(std::move(restarted->error()));
  pb::AddDeviceFilterResponse reply;
  reply.set_success(true);
  reply.set_message("OK");
  co_return reply;
}

}  // namespace server
