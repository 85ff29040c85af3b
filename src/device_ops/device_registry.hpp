#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "device_ops/qx_device_ops.hpp"
#include "runtime/sync.hpp"

namespace device_ops {

// The registered devices by HID path; the map owns them.
using DeviceRegistry = std::unordered_map<std::string, std::shared_ptr<QxDeviceOps>>;

// DEVICE_REGISTRY: the registered device objects by HID path; empty until a
// device arrives. Created on the first call, the same one from then on.
const runtime::Shared<DeviceRegistry>& device_registry();

}  // namespace device_ops
