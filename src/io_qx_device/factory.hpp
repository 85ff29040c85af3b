#pragma once

#include "io_hid/device_connect.hpp"
#include "io_qx_device/device_env.hpp"

namespace io_qx_device {

// Every device kind (USB keyboard and mouse, 2.4 GHz receiver, BLE, vendor
// channel), each made over `env`.
// io_hid::qx_device_factory() gives the same over the process-wide instances.
io_hid::DeviceFactory device_factory(DeviceEnv env);

}  // namespace io_qx_device
