#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "process_manager/launch.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shared/clients.hpp"
#include "shared/global_instances.hpp"

namespace features {

// What start_service and stop_service work on: the two registries, where the
// companions are found and where they serve. The manager uses the
// process-wide ones; tests hand in their own.
struct ServiceSupervision {
  std::shared_ptr<runtime::RwLock<shared::ActiveClients>> active_clients;
  std::shared_ptr<runtime::RwLock<shared::RunningServices>> running_services;
  process_manager::LaunchSetup launch;
  shared::ServiceEndpoints endpoints;

  // ACTIVE_CLIENTS, RUNNING_SERVICES, the manager's own folder and
  // SERVICE_ENDPOINTS.
  static ServiceSupervision process_wide();
};

// Launches the companion of `type`, connects its client (every type but
// KeyboardMonitor) and records its process; gives the process id. Fails with
// "Failed to start service {exe}." when nothing could be launched, or with
// the connect error, after which the launched process has been killed and
// nothing is recorded.
runtime::Task<std::expected<std::uint32_t, std::string>> start_service(
    ServiceSupervision supervision, shared::ServiceType type);

// Removes the record of `pid`, kills its process and drops the client of its
// type. Fails with "Process with PID {pid} not found." when there is no such
// record, or with "Failed to kill process {pid}: {error}", in which case the
// record and the client are gone all the same. The caller must hold no guard
// of either registry.
runtime::Task<std::expected<void, std::string>> stop_service(ServiceSupervision supervision,
                                                             std::uint32_t pid);

// What start_feature and stop_feature work on: the running feature tasks,
// the clients the features need, and how each feature's task is started. The
// manager uses OPEN_CLOSE_CONTROLLER, ACTIVE_CLIENTS and the features' own
// starters; tests hand in their own.
struct FeatureControl {
  std::shared_ptr<runtime::Mutex<shared::RunningFeatures>> running_features;
  std::shared_ptr<runtime::RwLock<shared::ActiveClients>> active_clients;
  // Spawns the task of a feature and returns its handle at once.
  std::function<runtime::JoinHandle<void>(ondara_manager::FeatureType)> start_task;

  // The running features of OPEN_CLOSE_CONTROLLER, ACTIVE_CLIENTS and
  // start_music_rhythm, start_screen_light and start_system_info_sync.
  static FeatureControl process_wide();
};

// FEATURE_REQUIRED_SERVICE: the service whose client `feature` needs;
// nullopt for a value outside the enum.
std::optional<shared::ServiceType> feature_required_service(ondara_manager::FeatureType feature);

// Starts the task of `feature` and gives "Feature {feature} started.". Fails,
// starting nothing, with "Feature is already running." while its task runs,
// or with "Required service {service} is not running." when ACTIVE_CLIENTS
// holds no client of the service it needs. A task that has ended by itself
// no longer counts as running.
runtime::Task<std::expected<std::string, std::string>> start_feature(
    FeatureControl control, ondara_manager::FeatureType feature);

// Aborts the task of `feature`, without waiting for it to end, and gives
// "Feature {feature} stopped.". Fails with "Feature is not running." when it
// has no task or its task has ended by itself.
runtime::Task<std::expected<std::string, std::string>> stop_feature(
    FeatureControl control, ondara_manager::FeatureType feature);

}  // namespace features
