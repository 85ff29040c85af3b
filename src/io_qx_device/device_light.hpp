#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "io_qx_device/task_group.hpp"
#include "io_qx_device/task_slot.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shared/types.hpp"

namespace io_qx_device {

using shared::LightMode;

// The light modes of the receiver's keyboard slot and mouse slot.
using SlotModes = std::array<LightMode, 2>;

// A device's light: its light task, the delayed restart that a vendor pause
// leaves pending, and the mode they serve (one LightMode, or the receiver's
// SlotModes), shared by the device and its task copies. Its tasks belong to
// the device's group. A mode change and a vendor pause both hold the restart
// slot's lock throughout, so they happen one after the other: a pause either
// comes first and is ended by the change, or comes after it and pauses the
// new light. Either way the two never leave a light task running beside a
// pending restart.
template <class Mode>
class DeviceLight {
 public:
  // The frames of a light task in `mode` (Screen or Music), sent until the
  // task is aborted. Each kind gives its own, over a task copy of itself.
  using Frames = std::function<runtime::Task<void>(LightMode)>;
  // The light mode that a restart brings back, from the mode stored when the
  // pause began.
  using RestartMode = std::function<runtime::Task<LightMode>(const Mode&)>;

  // No task, `mode` stored. `os_version_class` is read by every light task as
  // it starts.
  DeviceLight(TaskGroup group, Mode mode, runtime::Shared<std::uint8_t> os_version_class,
              std::chrono::milliseconds restart_delay);

  // Replaces the light task by one that sends `frames` for `mode`; ends it
  // and starts none for Other. It neither stores a mode nor touches a
  // pending restart.
  runtime::Task<void> start_light_task(LightMode mode, Frames frames) const;
  // Ends the light task, if any, and waits for its end.
  runtime::Task<void> abort_light_task() const;

  // Ends a pending restart, stores `mode` and replaces the light task by one
  // for `light` (none for Other).
  runtime::Task<void> set_light_mode(Mode mode, LightMode light, Frames frames) const;

  // A vendor pause that ends by itself: ends a pending restart, then the
  // light task; stores `reset` when given; then schedules the restart, which
  // after the restart delay starts the light in the mode that `restart_mode`
  // takes from the stored mode now (none for Other).
  runtime::Task<void> pause(std::optional<Mode> reset, RestartMode restart_mode,
                            Frames frames) const;
  // A vendor pause that lasts until a mode is set: ends the light task and
  // stores `reset`. A restart pending from an earlier pause still fires.
  runtime::Task<void> pause_until_set(Mode reset) const;

  runtime::Task<Mode> mode() const;
  // Stores `mode`; the light task, if any, goes on with the mode it has.
  runtime::Task<void> store_mode(Mode mode) const;

  // Which of the light's tasks run, taken as one look under the restart
  // slot's lock.
  struct Running {
    bool light = false;
    bool restart = false;
  };
  runtime::Task<Running> running() const;

 private:
  // The light task's body: nothing for Other, nor when OS_VERSION_CLASS is
  // not 0; the frames otherwise.
  static runtime::Task<void> light_task(runtime::Shared<std::uint8_t> os_version_class,
                                        LightMode mode, Frames frames);
  static runtime::Task<void> delayed_restart(DeviceLight self, LightMode mode, Frames frames);

  TaskGroup group_;
  runtime::Shared<Mode> mode_;
  TaskSlot light_task_;
  TaskSlot restart_task_;
  runtime::Shared<std::uint8_t> os_version_class_;
  std::chrono::milliseconds restart_delay_;
};

// The frames of `device`'s light task: its own frame loop, over a task copy
// of it.
template <class Device>
std::function<runtime::Task<void>(LightMode)> frames_of(const Device& device) {
  return [self = device.clone()](LightMode mode) { return Device::light_frames(self, mode); };
}

// The restart mode of a device with one light mode: the one stored.
runtime::Task<LightMode> the_stored_mode(LightMode mode);

extern template class DeviceLight<LightMode>;
extern template class DeviceLight<SlotModes>;

}  // namespace io_qx_device
