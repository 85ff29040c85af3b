#include "io_qx_device/factory.hpp"

#include <memory>
#include <utility>

#include "io_qx_device/qx_device.hpp"
#include "io_qx_device/qx_dongle.hpp"
#include "io_qx_device/qx_hid_ble.hpp"
#include "io_qx_device/qx_vendor.hpp"

namespace io_qx_device {

device_ops::DeviceFactory device_factory(DeviceEnv env) {
  device_ops::DeviceFactory factory;
  factory.usb = [env](device_ops::DeviceInfo info) -> std::shared_ptr<device_ops::UsbDeviceOps> {
    return std::make_shared<QxDevice>(std::move(info), env);
  };
  factory.dongle = [env](device_ops::DeviceInfo info) -> std::shared_ptr<device_ops::QxDeviceOps> {
    return std::make_shared<QxDongle>(std::move(info), env);
  };
  factory.ble = [env](device_ops::DeviceInfo info) -> std::shared_ptr<device_ops::QxDeviceOps> {
    return std::make_shared<QxHidBle>(std::move(info), env);
  };
  factory.vendor =
      [env](device_ops::DeviceInfo info) -> std::shared_ptr<device_ops::VendorDeviceOps> {
    return std::make_shared<QxVendor>(std::move(info), env);
  };
  return factory;
}

}  // namespace io_qx_device
