#include "shared/global_instances.hpp"

#include <fmt/format.h>
#include <leveldb/db.h>
#include <leveldb/options.h>

#include <system_error>
#include <utility>

#include "platform/system.hpp"
#include "runtime/fatal.hpp"
#include "runtime/time.hpp"
#include "shared/debug_form.hpp"

namespace shared {

namespace {

// LevelDB's own text becomes the message field, for the fatal check in open_root_store.
std::string debug(const leveldb::Status& status) {
  return DebugStruct("Error").field("message", status.ToString()).finish();
}

}  // namespace

VendorDataChannel new_vendor_data_channel() {
  // The local channel object ends with this function; the sender and the receiver taken from it
  // are what is kept. Subscribing here means a receiver exists before the first publish.
  runtime::Broadcast<VendorData> channel(1);
  return VendorDataChannel{channel.sender(), channel.subscribe()};
}

std::filesystem::path data_directory(const std::optional<std::filesystem::path>& profile) {
  // Without a profile folder the path is relative, so the data then depends on the working
  // directory of the process.
  if (!profile) return std::filesystem::path(".") / "ondara_db";
  return *profile / "ondara_db";
}

std::shared_ptr<leveldb::DB> open_root_store(const std::filesystem::path& dir) {
  std::error_code error;
  // The error_code form reports failure through `error` instead of throwing. A directory that
  // already exists is no error, so later starts pass here too.
  std::filesystem::create_directories(dir, error);
  if (error)
    runtime::fatal("Failed to create db directory", debug(platform::OsError{error.value()}));
  leveldb::Options options;
  // Without this option, opening fails on a first start, when the directory holds no store yet.
  options.create_if_missing = true;
  leveldb::DB* store = nullptr;
  // Open hands back a raw pointer that the caller owns. The shared_ptr below takes it over, and
  // the store closes when the last handle is released.
  const auto status = leveldb::DB::Open(options, dir.string(), &store);
  if (!status.ok()) runtime::fatal("Failed to open database", debug(status));
  return std::shared_ptr<leveldb::DB>(store);
}

const VersionInfo& version() {
  static const VersionInfo info{"0.1.6", "6a6a2dd"};
  return info;
}

const std::filesystem::path& db_root() {
  static const std::filesystem::path root = data_directory(platform::profile_folder());
  return root;
}

const std::shared_ptr<leveldb::DB>& global_db() {
  // Calls db_root() first, which fixes the data directory before the store is opened in it.
  static const std::shared_ptr<leveldb::DB> store = open_root_store(db_root());
  return store;
}

const std::shared_ptr<runtime::RwLock<std::uint8_t>>& os_version_class() {
  // The system version is queried once, on the first call; later calls return the same lock
  // without asking again.
  static const auto lock = std::make_shared<runtime::RwLock<std::uint8_t>>(
      platform::os_version_class(platform::os_major_version()));
  return lock;
}

const std::shared_ptr<runtime::RwLock<bool>>& device_loop_check() {
  static const auto lock = std::make_shared<runtime::RwLock<bool>>(false);
  return lock;
}

const std::shared_ptr<runtime::RwLock<VendorDataChannel>>& vendor_data_channel() {
  static const auto lock =
      std::make_shared<runtime::RwLock<VendorDataChannel>>(new_vendor_data_channel());
  return lock;
}

const std::shared_ptr<runtime::RwLock<std::vector<float>>>& rhythm_data() {
  static const auto lock = std::make_shared<runtime::RwLock<std::vector<float>>>();
  return lock;
}

const std::shared_ptr<runtime::RwLock<std::vector<std::uint8_t>>>& screen_color() {
  static const auto lock = std::make_shared<runtime::RwLock<std::vector<std::uint8_t>>>();
  return lock;
}

OpenCloseController& open_close_controller() {
  // Returned by reference, not as a lock handle: the lock is inside, around the map of running
  // features.
  static OpenCloseController controller{std::make_shared<runtime::Mutex<RunningFeatures>>()};
  return controller;
}

const std::shared_ptr<runtime::RwLock<SessionManager>>& session_manager() {
  static const auto lock = std::make_shared<runtime::RwLock<SessionManager>>();
  return lock;
}

const std::shared_ptr<runtime::RwLock<HidState>>& hid_state() {
  static const auto lock = std::make_shared<runtime::RwLock<HidState>>();
  return lock;
}

const std::shared_ptr<runtime::RwLock<ActiveClients>>& active_clients() {
  static const auto lock = std::make_shared<runtime::RwLock<ActiveClients>>();
  return lock;
}

const std::shared_ptr<runtime::RwLock<RunningServices>>& running_services() {
  static const auto lock = std::make_shared<runtime::RwLock<RunningServices>>();
  return lock;
}

runtime::Task<std::expected<void, std::string>> connect_active_client(
    std::shared_ptr<runtime::RwLock<ActiveClients>> clients, ServiceType type,
    std::string endpoint) {
  // Waits before the only connection attempt, since nothing here tries again if the companion is
  // not yet listening.
  co_await runtime::sleep(kConnectDelay);
  auto client = co_await connect_service_client(type, std::move(endpoint));
  if (!client) {
    co_return std::unexpected(
        fmt::format("Failed to connect to {}: {}", debug(type), client.error()));
  }
  // The write lock is taken only once the client is ready, so neither the delay nor a slow
  // connection keeps other tasks from the map. insert_or_assign is needed because a plain insert
  // would keep the old client after a companion restarts.
  auto guard = co_await clients->write();
  (*guard).insert_or_assign(type, std::move(*client));
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> register_running_service(
    std::shared_ptr<runtime::RwLock<RunningServices>> services, std::uint32_t pid,
    ServiceRecord record) {
  auto guard = co_await services->write();
  // Process ids can be reused by the system, so an old record under the same id has to give way to
  // the new one.
  guard->insert_or_assign(pid, std::move(record));
}

runtime::Task<void> remove_active_client(std::shared_ptr<runtime::RwLock<ActiveClients>> clients,
                                         ServiceType type) {
  auto guard = co_await clients->write();
  // Erasing a type that has no entry does nothing, so this can be called without checking first.
  // Copies of the client held elsewhere keep their channel.
  guard->erase(type);
}

}  // namespace shared
