#pragma once

#include <cstdint>
#include <optional>

#include "runtime/task.hpp"
#include "shared/types.hpp"

namespace device_ops {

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
  virtual runtime::Task<void> set_light_mode(shared::LightMode mode) const = 0;
  // Starts, or restarts, the device's own tasks.
  virtual runtime::Task<void> start() const = 0;
  // Stops every task of the device.
  virtual runtime::Task<void> stop() const = 0;
  // The interface is gone: stops the device and says so on the console.
  virtual runtime::Task<void> destroy() const = 0;
};

// A USB HID keyboard or mouse: the steps of its arrival beside QxDeviceOps.
class UsbDeviceOps : public QxDeviceOps {
 public:
  // What `start` does after its stop, short of the light: spawns the
  // vendor-command listener, learns the ID (up to three 0x8F queries, unless
  // it is known) and the light mode (0x87, stored as the device's own) and
  // prints the detection line. The mode, or none when the device gives no ID
  // (nothing printed, the listener left running).
  virtual runtime::Task<std::optional<shared::LightMode>> detect() const = 0;
  // Replaces the light task by one for `mode`; none for Other.
  virtual runtime::Task<void> start_light_task(shared::LightMode mode) const = 0;
};

// The vendor command channel of a device family.
class VendorDeviceOps : public QxDeviceOps {
 public:
  // Spawns the report listener that publishes the channel's commands.
  virtual runtime::Task<void> start_listener() const = 0;
};

}  // namespace device_ops
