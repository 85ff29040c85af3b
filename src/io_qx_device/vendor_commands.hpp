#pragma once

#include <functional>
#include <optional>
#include <string>

#include "io_qx_device/task_group.hpp"
#include "io_qx_device/task_slot.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"
#include "shared/global_instances.hpp"

namespace io_qx_device {

// The next vendor command published under `device_key`, passing over those of
// other devices. A lag loses only the overwritten items, so it goes on with
// the newest held, and a device never turns deaf to its commands. None once
// the channel has closed.
runtime::Task<std::optional<shared::VendorCommand>> next_vendor_command(
    runtime::Broadcast<shared::VendorData>::Receiver& receiver, const std::string& device_key);

// A vendor-command listener's body: hands each command published under
// `device_key` to `act`, one at a time, until the channel closes.
runtime::Task<void> follow_vendor_commands(
    runtime::Broadcast<shared::VendorData>::Receiver receiver, std::string device_key,
    std::function<runtime::Task<void>(shared::VendorCommand)> act);

// Subscribes to `channel` and replaces the listener in `slot` by a member of
// `group` that follows the commands published under `device_key` from now on.
runtime::Task<void> start_vendor_listener(
    const TaskSlot& slot, const TaskGroup& group,
    const runtime::Shared<shared::VendorDataChannel>& channel, std::string device_key,
    std::function<runtime::Task<void>(shared::VendorCommand)> act);

}  // namespace io_qx_device
