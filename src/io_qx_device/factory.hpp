#pragma once

#include "device_ops/device_factory.hpp"
#include "io_qx_device/device_env.hpp"

namespace io_qx_device {

// Every device kind (USB keyboard and mouse, 2.4 GHz receiver, BLE, vendor
// channel), each made over `env`.
device_ops::DeviceFactory device_factory(DeviceEnv env);

}  // namespace io_qx_device
