/*
 * Starts and stops companion processes and the feature tasks that rely on them. start_service
 * launches a companion, connects its client and records it under its pid; stop_service takes the
 * record out, kills the process and removes the client. The two halves meet in the active clients:
 * start_feature refuses a feature whose service has no client there. Feature tasks are kept in
 * `running_features`, and stopping a service does not touch that map.
 */
#include "features/open_close_controller.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "features/music_rhythm.hpp"
#include "features/screen_light.hpp"
#include "features/system_info_sync.hpp"
#include "gen_proto/text_form.hpp"

namespace features {

namespace {

// How long a stopped companion is given to end, so that it is reaped with its
// record; a SIGKILL normally takes a few milliseconds.
constexpr auto kEndLimit = std::chrono::seconds(1);

// A launched companion not yet recorded. A start that fails or is cancelled
// before the record is made kills it, so it never runs on unrecorded.
class UnrecordedCompanion {
 public:
  explicit UnrecordedCompanion(platform::ProcessHandle handle) : handle_(std::move(handle)) {}
  UnrecordedCompanion(const UnrecordedCompanion&) = delete;
  UnrecordedCompanion& operator=(const UnrecordedCompanion&) = delete;
  ~UnrecordedCompanion() {
    // Empty after release(), so a recorded companion is left alone. The kill's result is dropped,
    // as a destructor has nobody to report it to.
    if (handle_) (void)process_manager::kill_service_process(*handle_);
  }

  // Must be called before release(), since the handle is read without a check.
  std::uint32_t pid() const { return handle_->pid(); }

  // The handle, for its record; the companion is no longer killed here.
  platform::ProcessHandle release() {
    auto handle = std::move(*handle_);
    // A moved-from optional still counts as holding a value; without the reset the destructor
    // would try to kill through the moved-from handle.
    handle_.reset();
    return handle;
  }

 private:
  std::optional<platform::ProcessHandle> handle_;
};

}  // namespace

ServiceSupervision ServiceSupervision::process_wide() {
  return ServiceSupervision{
      .active_clients = shared::active_clients(),
      .running_services = shared::running_services(),
      .launch = process_manager::LaunchSetup::process_wide(),
      .endpoints = shared::service_endpoints(),
  };
}

runtime::Task<std::expected<std::uint32_t, std::string>> start_service(
    ServiceSupervision supervision, shared::ServiceType type) {
  const auto name = shared::service_executable(type);
  // An empty name launches nothing and ends in the same error as a failed launch.
  auto launched = name.empty() ? std::nullopt
                               : process_manager::launch_service_process(name, supervision.launch);
  if (!launched) co_return std::unexpected(fmt::format("Failed to start service {}.", name));
  // From here on, leaving the coroutine early kills the companion, which covers the failed
  // connection below.
  UnrecordedCompanion companion(std::move(*launched));
  // Read now because the pid is still needed as the record's key after the handle has been
  // released.
  const auto pid = companion.pid();

  // A keyboard monitor is recorded without a client, so it never waits for a connection.
  if (type != ondara_manager::KeyboardMonitor) {
    // Temporaries stay out of co_await expressions: g++ 12 may destroy them twice.
    std::string endpoint;
    // A type without an entry goes on with an empty endpoint; the lookup itself is not a failure.
    if (auto found = supervision.endpoints.find(type); found != supervision.endpoints.end()) {
      endpoint = found->second;
    }
    auto connected = co_await shared::connect_active_client(supervision.active_clients, type,
                                                            std::move(endpoint));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
  }
  shared::ServiceRecord record{companion.release(), type};
  co_await shared::register_running_service(supervision.running_services, pid, std::move(record));
  co_return pid;
}

runtime::Task<std::expected<void, std::string>> stop_service(ServiceSupervision supervision,
                                                             std::uint32_t pid) {
  // The write lock is held to the end, including the wait for the process, so other users of the
  // running services may wait up to kEndLimit longer.
  auto services = co_await supervision.running_services->write();
  // Finds and removes the record in one step; the node keeps the handle alive for the kill and the
  // wait below.
  auto record = services->extract(pid);
  if (!record) co_return std::unexpected(fmt::format("Process with PID {} not found.", pid));
  auto killed = process_manager::kill_service_process(record.mapped().handle);
  // Done whether or not the kill worked, which is why its result is looked at only afterwards.
  // From here start_feature no longer finds the service.
  co_await shared::remove_active_client(supervision.active_clients, record.mapped().service_type);
  // Only a process that was killed is waited for; after a failed kill the wait could just run out
  // its limit.
  if (killed) co_await process_manager::await_end(record.mapped().handle, kEndLimit);
  if (!killed) {
    co_return std::unexpected(
        fmt::format("Failed to kill process {}: {}", pid, killed.error().text()));
  }
  co_return std::expected<void, std::string>{};
}

FeatureControl FeatureControl::process_wide() {
  return FeatureControl{
      .running_features = shared::open_close_controller().running_features,
      .active_clients = shared::active_clients(),
      .start_task =
          [](ondara_manager::FeatureType feature) {
            switch (feature) {
              case ondara_manager::MusicRhythm:
                return start_music_rhythm();
              case ondara_manager::ScreenLight:
                return start_screen_light();
              // Stands for SystemInfoSync. start_feature calls this only after
              // feature_required_service has accepted the feature, so other values do not get here
              // from it.
              default:
                return start_system_info_sync();
            }
          },
  };
}

// Doubles as the validity check for start_feature: a feature without a service here is refused as
// invalid.
std::optional<shared::ServiceType> feature_required_service(ondara_manager::FeatureType feature) {
  switch (feature) {
    case ondara_manager::MusicRhythm:
      return ondara_manager::Rhythm;
    case ondara_manager::ScreenLight:
      return ondara_manager::ScreenCapture;
    case ondara_manager::SystemInfoSync:
      return ondara_manager::SystemInfo;
    default:
      return std::nullopt;
  }
}

runtime::Task<std::expected<std::string, std::string>> start_feature(
    FeatureControl control, ondara_manager::FeatureType feature) {
  const auto service = feature_required_service(feature);
  if (!service) co_return std::unexpected(std::string("Invalid feature type"));
  // Held until the new task is in the map, so two starts of one feature cannot both find it absent
  // and run it twice.
  auto running = co_await control.running_features->lock();
  // A task that has ended by itself (its stream ended, a call failed) no
  // longer runs: its entry is dropped and the feature starts anew.
  if (const auto entry = running->find(feature); entry != running->end()) {
    if (!entry->second.is_finished()) {
      co_return std::unexpected(std::string("Feature is already running."));
    }
    running->erase(entry);
  }
  {
    // The read lock ends with this block, before the task is started, as the task may need the
    // clients itself. It is a check at this moment only: the service can still be stopped
    // afterwards.
    auto clients = co_await control.active_clients->read();
    if (!clients->contains(*service)) {
      co_return std::unexpected(
          fmt::format("Required service {} is not running.", shared::debug(*service)));
    }
  }
  running->insert_or_assign(feature, control.start_task(feature));
  co_return fmt::format("Feature {} started.", gen_proto::text_form(feature));
}

runtime::Task<std::expected<std::string, std::string>> stop_feature(
    FeatureControl control, ondara_manager::FeatureType feature) {
  auto running = co_await control.running_features->lock();
  // Taking the entry out also clears away a task that ended by itself, although the caller is then
  // told that the feature is not running.
  auto entry = running->extract(feature);
  if (!entry || entry.mapped().is_finished()) {
    co_return std::unexpected(std::string("Feature is not running."));
  }
  // Nothing here waits for the task after the abort; with its entry gone, the feature can be
  // started again at once.
  entry.mapped().abort();
  co_return fmt::format("Feature {} stopped.", gen_proto::text_form(feature));
}

}  // namespace features
