#include "features/open_close_controller.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace features {

namespace {

// A launched companion not yet recorded. A start that fails or is cancelled
// before the record is made kills it, so it never runs on unrecorded.
class UnrecordedCompanion {
 public:
  explicit UnrecordedCompanion(platform::ProcessHandle handle) : handle_(std::move(handle)) {}
  UnrecordedCompanion(const UnrecordedCompanion&) = delete;
  UnrecordedCompanion& operator=(const UnrecordedCompanion&) = delete;
  ~UnrecordedCompanion() {
    if (handle_) (void)process_manager::kill_service_process(*handle_);
  }

  std::uint32_t pid() const { return handle_->pid(); }

  // The handle, for its record; the companion is no longer killed here.
  platform::ProcessHandle release() {
    auto handle = std::move(*handle_);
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
  auto launched = name.empty() ? std::nullopt
                               : process_manager::launch_service_process(name, supervision.launch);
  if (!launched) co_return std::unexpected(fmt::format("Failed to start service {}.", name));
  UnrecordedCompanion companion(std::move(*launched));
  const auto pid = companion.pid();

  if (type != ondara_manager::KeyboardMonitor) {
    // Temporaries stay out of co_await expressions: g++ 12 may destroy them twice.
    std::string endpoint;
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
  auto services = co_await supervision.running_services->write();
  auto record = services->extract(pid);
  if (!record) co_return std::unexpected(fmt::format("Process with PID {} not found.", pid));
  auto killed = process_manager::kill_service_process(record.mapped().handle);
  co_await shared::remove_active_client(supervision.active_clients, record.mapped().service_type);
  if (!killed) {
    co_return std::unexpected(
        fmt::format("Failed to kill process {}: {}", pid, killed.error().text()));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace features
