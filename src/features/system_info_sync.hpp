#pragma once

#include <chrono>

#include "io_client/system_info_client.hpp"
#include "runtime/task.hpp"

namespace features {

// What the system-info sync task works on: the process-wide instances, or a
// test's own.
struct SystemInfoSyncContext {
  io_client::ActiveClientsLock active_clients;
  io_client::SystemInfoClientSlot slot;

  // ACTIVE_CLIENTS and SYSTEM_INFO_CLIENT.
  static SystemInfoSyncContext process_wide();
};

// The pause after each report.
inline constexpr std::chrono::seconds kSystemInfoPause{1};

// Connects the system-info client once, then asks for the system report and
// prints it, pausing a second after each; runs until aborted or until a
// GetSystemInfo call fails.
runtime::Task<void> system_info_sync_task(SystemInfoSyncContext context);

// Spawns system_info_sync_task on the current runtime and returns its handle
// at once; the process-wide instances without an argument.
runtime::JoinHandle<void> start_system_info_sync(SystemInfoSyncContext context);
runtime::JoinHandle<void> start_system_info_sync();

}  // namespace features
