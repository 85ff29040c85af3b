#pragma once

#include <string>

#include "device_ops/device_info.hpp"
#include "device_ops/qx_device_ops.hpp"
#include "io_qx_device/device_env.hpp"
#include "io_qx_device/task_group.hpp"
#include "io_qx_device/task_slot.hpp"
#include "shared/global_instances.hpp"

namespace io_qx_device {

// The vendor command channel of a device family: its report listener decodes
// each input report into a command and publishes it with the channel's
// device key on VENDOR_DATA_CHANNEL. Only destroy does anything of the
// device operations; the listener runs from its start to destroy, whatever
// the sessions do.
class QxVendor final : public device_ops::VendorDeviceOps {
 public:
  // Builds the key; sends nothing, spawns nothing.
  QxVendor(device_ops::DeviceInfo device_info, DeviceEnv env);

  // Spawns the report listener with a sender of the vendor channel; a
  // listener already running is ended first.
  runtime::Task<void> start_listener() const override;

  // The listener's body: reads the interface's reports until the stream ends
  // or fails, printing and publishing each command.
  static runtime::Task<void> listen_reports(device_ops::DeviceInfo device_info,
                                            std::string device_key,
                                            runtime::Broadcast<shared::VendorData>::Sender sender,
                                            runtime::Shared<shared::HidState> hid_state);

  runtime::Task<void> set_loop_check_status(bool is_start) const override;
  runtime::Task<void> set_light_mode(shared::LightMode mode) const override;
  runtime::Task<void> start() const override;
  runtime::Task<void> stop() const override;
  // Ends the listener and prints "💥 (VVVV|PPPP) Vendor Device is destroyed".
  runtime::Task<void> destroy() const override;

  const device_ops::DeviceInfo& device_info() const { return device_info_; }
  const std::string& device_key() const { return device_key_; }

 private:
  device_ops::DeviceInfo device_info_;
  std::string device_key_;
  TaskGroup tasks_;
  TaskSlot listener_task_ = new_task_slot();
  DeviceEnv env_;
};

}  // namespace io_qx_device
