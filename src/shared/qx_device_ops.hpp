#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "runtime/task.hpp"
#include "shared/types.hpp"

namespace shared {

// The one face that every device kind shows the rest of the manager. Every
// mutable field of a device lives behind a lock of its own, so the operations
// need only shared access. None of them fails; each runs in the caller's task
// (apart from the tasks it spawns) once awaited.
class QxDeviceOps {
 public:
  virtual ~QxDeviceOps() = default;

  // Switches the device's own loop on (true) or off (false).
  virtual runtime::Task<void> set_loop_check_status(bool is_start) const = 0;
  // Shows this light source from now on.
  virtual runtime::Task<void> set_light_mode(LightMode mode) const = 0;
  // Starts, or restarts, the device's own tasks.
  virtual runtime::Task<void> start() const = 0;
  // Stops every task of the device.
  virtual runtime::Task<void> stop() const = 0;
  // The interface is gone: stops the device and says so on the console.
  virtual runtime::Task<void> destroy() const = 0;
};

// The registered devices by HID path; the map owns them.
using DeviceRegistry = std::unordered_map<std::string, std::shared_ptr<QxDeviceOps>>;

}  // namespace shared
