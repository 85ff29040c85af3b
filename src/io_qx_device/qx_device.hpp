#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_ops/device_info.hpp"
#include "device_ops/qx_device_ops.hpp"
#include "io_qx_device/device_env.hpp"
#include "io_qx_device/device_light.hpp"
#include "io_qx_device/task_group.hpp"
#include "io_qx_device/task_slot.hpp"
#include "runtime/broadcast.hpp"
#include "shared/global_instances.hpp"

namespace io_qx_device {

// A USB HID keyboard or mouse of the family. It takes commands and lighting
// frames as feature reports, follows the vendor commands published under its
// device key, and streams the screen colour or the music levels from its
// light task. Every field but the device info and key is shared with the
// task copies (clone()) that its tasks work on, so the registered object and
// its tasks see one state.
class QxDevice final : public device_ops::UsbDeviceOps {
 public:
  // Builds the key; no ID, light mode Other, no task. Sends nothing.
  QxDevice(device_ops::DeviceInfo device_info, DeviceEnv env);

  // A task copy: its own device info and key, the same state.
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

  // Subscribes to VENDOR_DATA_CHANNEL and replaces the vendor-command
  // listener by a new one.
  runtime::Task<void> start_listener() const;
  // The known ID, or the one that up to three 0x8F queries learn (and
  // store); none when the device never answers.
  runtime::Task<std::optional<std::uint32_t>> query_device_id() const;
  // The light mode that the 0x87 query gives, stored as the device's own.
  runtime::Task<LightMode> query_light_mode() const;

  // The light task's frames: after a frame pause, one frame of `mode`'s
  // source, over and over.
  static runtime::Task<void> light_frames(QxDevice self, LightMode mode);

  runtime::Task<std::optional<LightMode>> detect() const override;
  runtime::Task<void> start_light_task(LightMode mode) const override;

  // What a vendor command under the device's key does to it: ChengeLight,
  // ChengeSideLight and Reset end the light until a mode is set; Start, Stop
  // and Other pause it for the restart delay.
  runtime::Task<void> on_vendor_command(shared::VendorCommand command) const;

  runtime::Task<void> set_loop_check_status(bool is_start) const override;
  runtime::Task<void> set_light_mode(LightMode mode) const override;
  runtime::Task<void> start() const override;
  runtime::Task<void> stop() const override;
  runtime::Task<void> destroy() const override;

  const device_ops::DeviceInfo& device_info() const { return device_info_; }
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
  const TaskGroup& tasks() const { return tasks_; }

 private:
  // The frame of one light pass.
  runtime::Task<std::vector<std::uint8_t>> lighting_frame(LightMode mode) const;

  device_ops::DeviceInfo device_info_;
  std::string device_key_;
  TaskGroup tasks_;
  runtime::Shared<std::optional<std::uint32_t>> device_id_;
  TaskSlot listener_task_;
  DeviceLight<LightMode> light_;
  DeviceEnv env_;
};

}  // namespace io_qx_device
