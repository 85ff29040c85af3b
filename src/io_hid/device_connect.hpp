#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device_ops/device_factory.hpp"
#include "device_ops/device_registry.hpp"
#include "hid.pb.h"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shared/global_instances.hpp"

namespace io_hid {

// What arrival and removal work on.
struct DeviceContext {
  runtime::Shared<shared::HidState> hid_state;
  runtime::Shared<device_ops::DeviceRegistry> registry;
  runtime::Shared<bool> loop_check;
  device_ops::DeviceFactory factory;
};

// HID_STATE, DEVICE_REGISTRY, DEVICE_LOOP_CHECK and the installed factory.
DeviceContext process_devices();

// The loop check's current value.
runtime::Task<bool> get_device_loop_check(runtime::Shared<bool> loop_check);

// The arrival of `device`: matches it against HID_STATE's filters (the first
// match wins; nothing happens without one), prints the filter line, builds
// the object of the filter's kind, starts it as far as the loop check allows
// and registers it. A device that ends unregistered, also when the arrival is
// aborted, is stopped first; one that a session began to exclude while it
// arrived is stopped after registering.
runtime::Task<void> attach_device(const DeviceContext& context, const hid::HidDevice& device);

// The removal of `device`: its object leaves the registry and is destroyed
// under the registry's write lock; an unknown path changes nothing.
runtime::Task<void> detach_device(const DeviceContext& context, const hid::HidDevice& device);

// Files `device` under `path`; an object already there is destroyed under
// the registry's write lock.
runtime::Task<void> register_device(runtime::Shared<device_ops::DeviceRegistry> registry,
                                    std::string path,
                                    std::shared_ptr<device_ops::QxDeviceOps> device);

// Empties the registry and destroys each removed object with no registry
// lock held. A path registered meanwhile stays. The caller holds no lock of
// HID_STATE.
runtime::Task<void> remove_all_devices(runtime::Shared<device_ops::DeviceRegistry> registry);

}  // namespace io_hid
