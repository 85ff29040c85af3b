#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ondara_manager.pb.h"
#include "platform/process.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shared/clients.hpp"
#include "shared/session_manager.hpp"
#include "shared/types.hpp"

namespace leveldb {
class DB;
}

namespace shared {

// The process-wide instances. Each accessor creates its instance on the
// first call (thread-safe, once per process) and returns the same one from
// then on; a locked instance is returned as the shared handle of its lock.

// An item of VENDOR_DATA_CHANNEL: a device key and the command it sent.
using VendorData = std::pair<std::string, VendorCommand>;

// The sending end and the first receiving end of the vendor-command channel.
// The kept receiver is never read: it keeps every publish from failing for
// want of a receiver.
struct VendorDataChannel {
  runtime::Broadcast<VendorData>::Sender sender;
  runtime::Broadcast<VendorData>::Receiver receiver;
};

// A new vendor-command channel with room for one item.
VendorDataChannel new_vendor_data_channel();

using RunningFeatures = std::unordered_map<ondara_manager::FeatureType, runtime::JoinHandle<void>>;

// The running lighting-feature tasks by feature.
struct OpenCloseController {
  std::shared_ptr<runtime::Mutex<RunningFeatures>> running_features;
};

// The data directory for a profile folder: its "ondara_db", or "./ondara_db"
// when there is no profile folder.
std::filesystem::path data_directory(const std::optional<std::filesystem::path>& profile);

// Creates `dir` with its parents and opens it as a store, held until the
// handle goes. Fatal checks: "Failed to create db directory" and "Failed to
// open database", each with the error's debug form.
std::shared_ptr<leveldb::DB> open_root_store(const std::filesystem::path& dir);

// VERSION: base_version "0.1.6", git_hash "6a6a2dd".
const VersionInfo& version();

// DB_ROOT: the data directory in the user's profile folder.
const std::filesystem::path& db_root();

// GLOBAL_DB: the root store of DB_ROOT, open until the process ends. Its
// first access ends the process through a fatal check when the directory
// cannot be made or the store cannot be opened (another manager holds it).
const std::shared_ptr<leveldb::DB>& global_db();

// OS_VERSION_CLASS: 0 for a modern system, 1 for an older one, 3 when the
// version query failed.
const std::shared_ptr<runtime::RwLock<std::uint8_t>>& os_version_class();

// DEVICE_LOOP_CHECK: true while at least one user-interface session exists.
const std::shared_ptr<runtime::RwLock<bool>>& device_loop_check();

// VENDOR_DATA_CHANNEL: the vendor-command broadcast, room for one item.
const std::shared_ptr<runtime::RwLock<VendorDataChannel>>& vendor_data_channel();

// RHYTHM_DATA: the latest music levels; empty until the first result.
const std::shared_ptr<runtime::RwLock<std::vector<float>>>& rhythm_data();

// SCREEN_COLOR: the latest screen colour (r, g, b); empty until the first result.
const std::shared_ptr<runtime::RwLock<std::vector<std::uint8_t>>>& screen_color();

// OPEN_CLOSE_CONTROLLER: the running lighting-feature tasks.
OpenCloseController& open_close_controller();

// SESSION_MANAGER: the user-interface sessions; only ever taken for reading.
const std::shared_ptr<runtime::RwLock<SessionManager>>& session_manager();

// A lock of its own around an optional value, shared by reference between
// HidState and the tasks that use it.
template <class T>
using SharedSlot = std::shared_ptr<runtime::RwLock<std::optional<T>>>;

template <class T>
SharedSlot<T> new_shared_slot() {
  return std::make_shared<runtime::RwLock<std::optional<T>>>();
}

// The HID bridge client's state. `device_filters` is guarded by HID_STATE's
// own lock; each slot by its own, always taken inside HID_STATE's lock and
// never two at a time.
struct HidState {
  std::vector<ondara_manager::OndaraDeviceFilter> device_filters;
  SharedSlot<HidServiceClient> client = new_shared_slot<HidServiceClient>();
  SharedSlot<std::uint64_t> client_id = new_shared_slot<std::uint64_t>();
  SharedSlot<std::string> session_id = new_shared_slot<std::string>();
  SharedSlot<runtime::JoinHandle<void>> monitoring_task =
      new_shared_slot<runtime::JoinHandle<void>>();
};

// HID_STATE: the one HidState, no filters and four empty slots at first.
const std::shared_ptr<runtime::RwLock<HidState>>& hid_state();

// One started companion process. Dropping it closes the process's handles
// and never ends the process.
struct ServiceRecord {
  platform::ProcessHandle handle;
  ServiceType service_type;
};

// What RUNNING_SERVICES holds: the started companions by process id.
using RunningServices = std::unordered_map<std::uint32_t, ServiceRecord>;

// ACTIVE_CLIENTS: the connected client of each companion service.
const std::shared_ptr<runtime::RwLock<ActiveClients>>& active_clients();

// RUNNING_SERVICES: the record of each started companion process.
const std::shared_ptr<runtime::RwLock<RunningServices>>& running_services();

// How long a freshly started companion gets before its client connects.
inline constexpr std::chrono::milliseconds kConnectDelay{300};

// Waits kConnectDelay, connects the client of `type` to `endpoint` and files
// it in `clients`, replacing the one there. Fails, filing nothing, with
// "Failed to connect to {type}: {error}" (e.g. "transport error").
runtime::Task<std::expected<void, std::string>> connect_active_client(
    std::shared_ptr<runtime::RwLock<ActiveClients>> clients, ServiceType type,
    std::string endpoint);

// Files `record` under `pid`; a record already there is dropped, its process
// left running.
runtime::Task<void> register_running_service(
    std::shared_ptr<runtime::RwLock<RunningServices>> services, std::uint32_t pid,
    ServiceRecord record);

// Drops the client of `type`, if there is one.
runtime::Task<void> remove_active_client(std::shared_ptr<runtime::RwLock<ActiveClients>> clients,
                                         ServiceType type);

}  // namespace shared
