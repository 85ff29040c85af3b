#pragma once

#include <functional>
#include <memory>

#include "device_ops/device_info.hpp"
#include "device_ops/qx_device_ops.hpp"

namespace device_ops {

// Builds the device object of each kind from the DeviceInfo of an arriving
// interface, exchanging nothing and starting no task. A kind without a
// function has no object: its arrival ends after the filter line.
struct DeviceFactory {
  std::function<std::shared_ptr<UsbDeviceOps>(DeviceInfo)> usb;  // Keyboard and Mouse
  std::function<std::shared_ptr<QxDeviceOps>(DeviceInfo)> dongle;
  std::function<std::shared_ptr<QxDeviceOps>(DeviceInfo)> ble;
  std::function<std::shared_ptr<VendorDeviceOps>(DeviceInfo)> vendor;
};

// Makes `factory` the one that installed_device_factory() hands out from now
// on. The main flow installs the real kinds once, before the HID steps; until
// then no kind has an object.
void install_device_factory(DeviceFactory factory);

DeviceFactory installed_device_factory();

}  // namespace device_ops
