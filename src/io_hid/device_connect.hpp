#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hid.pb.h"
#include "io_hid/device_info.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shared/global_instances.hpp"
#include "shared/qx_device_ops.hpp"
#include "shared/types.hpp"

namespace io_hid {

// A USB HID keyboard or mouse: the steps of its arrival beside QxDeviceOps.
class UsbDeviceOps : public shared::QxDeviceOps {
 public:
  // Subscribes to VENDOR_DATA_CHANNEL and spawns the vendor-command listener.
  virtual runtime::Task<void> start_listener() const = 0;
  // The known ID, or the one that up to three 0x8F queries learn (and store);
  // none when the device never answers.
  virtual runtime::Task<std::optional<std::uint32_t>> query_device_id() const = 0;
  // The light mode that the 0x87 query gives, stored as the device's own.
  virtual runtime::Task<shared::LightMode> query_light_mode() const = 0;
  // Aborts the light task, then spawns one for `mode` unless it is Other.
  virtual runtime::Task<void> start_light_task(shared::LightMode mode) const = 0;
};

// The vendor command channel of a device family.
class VendorDeviceOps : public shared::QxDeviceOps {
 public:
  // Spawns the report listener that publishes the channel's commands.
  virtual runtime::Task<void> start_listener() const = 0;
};

// Builds the device object of each kind from the DeviceInfo of an arriving
// interface, exchanging nothing and starting no task. A kind without a
// function has no object: its arrival ends after the filter line.
struct DeviceFactory {
  std::function<std::shared_ptr<UsbDeviceOps>(DeviceInfo)> usb;  // Keyboard and Mouse
  std::function<std::shared_ptr<shared::QxDeviceOps>(DeviceInfo)> dongle;
  std::function<std::shared_ptr<shared::QxDeviceOps>(DeviceInfo)> ble;
  std::function<std::shared_ptr<VendorDeviceOps>(DeviceInfo)> vendor;
};

// The device kinds of io_qx_device (QxDevice, QxDongle, QxHidBle, QxVendor).
// Declared here, defined by io_qx_device.
DeviceFactory qx_device_factory();

// Makes `factory` the one that process_devices() hands out from now on. The
// main flow installs the real kinds once, before the HID steps.
void install_device_factory(DeviceFactory factory);

// What arrival and removal work on.
struct DeviceContext {
  std::shared_ptr<runtime::RwLock<shared::HidState>> hid_state;
  std::shared_ptr<runtime::RwLock<shared::DeviceRegistry>> registry;
  std::shared_ptr<runtime::RwLock<bool>> loop_check;
  DeviceFactory factory;
};

// HID_STATE, DEVICE_REGISTRY, DEVICE_LOOP_CHECK and the installed factory.
DeviceContext process_devices();

// The loop check's current value.
runtime::Task<bool> get_device_loop_check(std::shared_ptr<runtime::RwLock<bool>> loop_check);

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
runtime::Task<void> register_device(
    std::shared_ptr<runtime::RwLock<shared::DeviceRegistry>> registry, std::string path,
    std::shared_ptr<shared::QxDeviceOps> device);

// Empties the registry and destroys each removed object with no registry
// lock held. A path registered meanwhile stays. The caller holds no lock of
// HID_STATE.
runtime::Task<void> remove_all_devices(
    std::shared_ptr<runtime::RwLock<shared::DeviceRegistry>> registry);

}  // namespace io_hid
