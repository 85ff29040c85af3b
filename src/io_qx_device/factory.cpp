/*
 * Binds one device environment into four makers, one per connection kind, each of which turns a
 * DeviceInfo into a shared device object behind its interface.
 */
#include "io_qx_device/factory.hpp"

#include <memory>
#include <utility>

#include "io_qx_device/qx_device.hpp"
#include "io_qx_device/qx_dongle.hpp"
#include "io_qx_device/qx_hid_ble.hpp"
#include "io_qx_device/qx_vendor.hpp"

namespace io_qx_device {

io_hid::DeviceFactory device_factory(DeviceEnv env) {
  io_hid::DeviceFactory factory;
  // Each closure keeps its own copy of `env` and passes a copy on, so it can be called repeatedly
  // and doesn't depend on this function's argument staying alive.
  factory.usb = [env](io_hid::DeviceInfo info) -> std::shared_ptr<io_hid::UsbDeviceOps> {
    return std::make_shared<QxDevice>(std::move(info), env);
  };
  factory.dongle = [env](io_hid::DeviceInfo info) -> std::shared_ptr<shared::QxDeviceOps> {
    return std::make_shared<QxDongle>(std::move(info), env);
  };
  factory.ble = [env](io_hid::DeviceInfo info) -> std::shared_ptr<shared::QxDeviceOps> {
    return std::make_shared<QxHidBle>(std::move(info), env);
  };
  factory.vendor = [env](io_hid::DeviceInfo info) -> std::shared_ptr<io_hid::VendorDeviceOps> {
    return std::make_shared<QxVendor>(std::move(info), env);
  };
  return factory;
}

}  // namespace io_qx_device

namespace io_hid {

DeviceFactory qx_device_factory() {
  return io_qx_device::device_factory(io_qx_device::process_env());
}

}  // namespace io_hid
