#pragma once

#include <optional>
#include <string>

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

}  // namespace io_qx_device
