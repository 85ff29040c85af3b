#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io_hid/device_connect.hpp"
#include "io_hid/device_info.hpp"
#include "io_qx_device/device_env.hpp"
#include "io_qx_device/task_slot.hpp"
#include "runtime/broadcast.hpp"
#include "shared/global_instances.hpp"

namespace io_qx_device {

using shared::LightMode;

// A USB HID keyboard or mouse of the family. It takes commands and lighting
// frames as feature reports, follows the vendor commands published under its
// device key, and streams the screen colour or the music levels from its
// light task. Every field but the device info and key is a lock of its own,
// shared with the task copies (clone()) that its tasks work on, so the
// registered object and its tasks see one state.
class QxDevice final : public io_hid::UsbDeviceOps {
 public:
  // Builds the key; no ID, light mode Other, no task. Sends nothing.
  QxDevice(io_hid::DeviceInfo device_info, DeviceEnv env);

  // A task copy: its own device info and key, the same locks.
  QxDevice clone() const { return *this; }

  // Encodes `command` and sends it as the device's feature report after
  // `delay_ms`. False when the report could not be sent.
  runtime::Task<bool> send_frame(std::vector<std::uint8_t> command, std::uint64_t delay_ms,
                                 std::uint8_t checksum_mode) const;
  // The device's feature report after `delay_ms`, without its report id;
  // none when it could not be read or came back empty.
  runtime::Task<std::optional<std::vector<std::uint8_t>>> read_reply(std::uint64_t delay_ms) const;
  // send_frame, then read_reply when the send succeeded; none otherwise.
  runtime::Task<std::optional<std::vector<std::uint8_t>>> transact(
      std::vector<std::uint8_t> command, std::uint64_t send_delay_ms, std::uint64_t read_delay_ms,
      std::uint8_t checksum_mode) const;

  runtime::Task<void> start_listener() const override;
  runtime::Task<std::optional<std::uint32_t>> query_device_id() const override;
  runtime::Task<LightMode> query_light_mode() const override;
  runtime::Task<void> start_light_task(LightMode mode) const override;

  // Aborts the light task, if any, and waits for its end.
  runtime::Task<void> abort_light_task() const;

  // The light task's body: after a 20 ms pause, one frame of `mode`'s source,
  // over and over, until aborted. Ends at once for Other, or when
  // OS_VERSION_CLASS is not 0.
  static runtime::Task<void> light_task(QxDevice self, LightMode mode);
  // The vendor-command listener's body.
  static runtime::Task<void> listen_vendor_commands(
      QxDevice self, runtime::Broadcast<shared::VendorData>::Receiver receiver);
  // Waits the restart delay, then starts the light task for `mode`.
  static runtime::Task<void> delayed_light_restart(QxDevice self, LightMode mode);

  runtime::Task<void> set_loop_check_status(bool is_start) const override;
  runtime::Task<void> set_light_mode(LightMode mode) const override;
  runtime::Task<void> start() const override;
  runtime::Task<void> stop() const override;
  runtime::Task<void> destroy() const override;

  const io_hid::DeviceInfo& device_info() const { return device_info_; }
  const std::string& device_key() const { return device_key_; }
  // Which of the device's tasks are running.
  struct RunningTasks {
    bool listener = false;
    bool light = false;
    bool restart = false;
    bool operator==(const RunningTasks&) const = default;
  };

  // For diagnosis and tests: the shared state as it stands.
  runtime::Task<std::optional<std::uint32_t>> device_id() const;
  runtime::Task<LightMode> light_mode() const;
  runtime::Task<RunningTasks> running_tasks() const;

 private:
  // The frame of one light pass.
  runtime::Task<std::vector<std::uint8_t>> lighting_frame(LightMode mode) const;
  // What a matching vendor command does to the device.
  runtime::Task<void> on_vendor_command(shared::VendorCommand command) const;

  io_hid::DeviceInfo device_info_;
  std::string device_key_;
  std::shared_ptr<runtime::RwLock<std::optional<std::uint32_t>>> device_id_;
  TaskSlot listener_task_;
  std::shared_ptr<runtime::RwLock<LightMode>> light_mode_;
  TaskSlot light_task_;
  TaskSlot restart_task_;
  DeviceEnv env_;
};

}  // namespace io_qx_device
