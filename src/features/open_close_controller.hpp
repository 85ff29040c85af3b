#pragma once

#include <cstdint>
#include <expected>
#include <memory>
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

}  // namespace features
