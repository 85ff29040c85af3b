#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "autostart/autostart.hpp"
#include "device_ops/device_registry.hpp"
#include "runtime/sync.hpp"
#include "shared/session_manager.hpp"
#include "shared/types.hpp"

namespace server {

// What the handlers of the management service work on. The manager itself
// uses the process-wide instances; tests hand in fresh state and folders.
struct ManagerContext {
  std::shared_ptr<runtime::RwLock<shared::SessionManager>> session_manager;
  std::shared_ptr<runtime::RwLock<bool>> device_loop_check;
  std::shared_ptr<runtime::RwLock<device_ops::DeviceRegistry>> device_registry;
  // The data directory under which every caller-chosen store lies.
  std::filesystem::path db_root;
  // Where the autostart entry is looked for (none: there is no such folder),
  // and how the program's own path is found.
  std::optional<std::filesystem::path> autostart_dir;
  autostart::ExePathQuery current_exe;
  shared::VersionInfo version;

  // The process-wide instances.
  static ManagerContext process_wide();
};

}  // namespace server
