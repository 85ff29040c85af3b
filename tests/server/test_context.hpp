#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../runtime/test_support.hpp"
#include "../support/manual_clock.hpp"
#include "../support/temp_folder.hpp"
#include "runtime/manual_clock.hpp"
#include "server/manager_context.hpp"

namespace server_test {

using TempDir = test_support::TempDir;

// Fresh state for the handlers: no session, no device, stores and the
// autostart folder in `dir`.
inline server::ManagerContext fresh_context(const std::filesystem::path& dir) {
  return server::ManagerContext{
      .session_manager = std::make_shared<runtime::RwLock<shared::SessionManager>>(),
      .device_loop_check = std::make_shared<runtime::RwLock<bool>>(false),
      .device_registry = std::make_shared<runtime::RwLock<device_ops::DeviceRegistry>>(),
      .db_root = dir / "ondara_db",
      .autostart_dir = dir / "autostart",
      .current_exe =
          [] { return std::expected<std::filesystem::path, platform::OsError>("/usr/bin/ondara"); },
      .version = shared::VersionInfo{"0.1.6", "6a6a2dd"},
  };
}

using runtime::testing::eventually;

// Moves `clock` on, a tenth of a session monitor's pause at a time, until
// `condition` holds: each step also ends the pause of a fake device's hold.
template <class Condition>
bool advance_until(runtime::ManualClock& clock, Condition condition) {
  return test_support::advance_until(clock, std::chrono::milliseconds(100), condition);
}

}  // namespace server_test
