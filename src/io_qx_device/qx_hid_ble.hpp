#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "device_ops/device_info.hpp"
#include "device_ops/qx_device_ops.hpp"
#include "io_qx_device/device_env.hpp"
#include "io_qx_device/device_light.hpp"
#include "io_qx_device/task_group.hpp"
#include "io_qx_device/task_slot.hpp"
#include "runtime/sync.hpp"
#include "shared/types.hpp"

namespace io_qx_device {

// A BLE HID keyboard or mouse of the family. Commands and light reports go
// out as output reports (Write); the device's replies, its readiness and its
// own vendor commands come back on its input report stream, which the report
// listener sorts. An init task greets the device until it is ready, then
// learns its ID and light mode and starts the light task. Every field but the
// device info is shared with the task copies (clone()) that its tasks work
// on.
class QxHidBle final : public device_ops::QxDeviceOps {
 public:
  // Replies kept for the next transaction; older ones are dropped, so a
  // chatty device cannot grow the queue without bound.
  static constexpr std::size_t kReplyQueueLimit = 16;

  // No ID, not ready, light mode Other, no task. Sends nothing.
  QxHidBle(device_ops::DeviceInfo device_info, DeviceEnv env);

  // A task copy: its own device info, the same state.
  QxHidBle clone() const { return *this; }

  // Writes the command's frame behind the reply prefix after `send_delay_ms`,
  // waits `read_delay_ms` and takes the newest queued reply, emptying the
  // queue. None when the write failed (the queue is left as it is) or no
  // reply was queued. A reply is matched by time alone.
  runtime::Task<std::optional<std::vector<std::uint8_t>>> transact(
      std::vector<std::uint8_t> command, std::uint64_t send_delay_ms, std::uint64_t read_delay_ms,
      std::uint8_t checksum_mode) const;
  // The ID that the 0x8F query gives, also stored; none without an answer.
  runtime::Task<std::optional<std::uint32_t>> query_device_id() const;
  // The light mode that the 0x87 query gives; Other without an answer.
  runtime::Task<LightMode> query_light_mode() const;

  // Ends the init task, if any, and spawns a new one.
  runtime::Task<void> start_init_task() const;
  runtime::Task<void> abort_init_task() const;
  // Replaces the light task by one for `mode`; none for Other.
  runtime::Task<void> start_light_task(LightMode mode) const;
  // The light task's frames: after a frame pause, one light report of
  // `mode`'s source, over and over.
  static runtime::Task<void> light_frames(QxHidBle self, LightMode mode);

  // Acts on one input report, report id first.
  runtime::Task<void> on_report(std::span<const std::uint8_t> report) const;
  // What a vendor command from the device does to it: it pauses the init
  // task (for good while the loop check is on) and the light, and
  // ChengeLight, ChengeSideLight and Reset turn its mode to Other.
  runtime::Task<void> on_vendor_command(shared::VendorCommand command) const;

  runtime::Task<void> set_loop_check_status(bool is_start) const override;
  runtime::Task<void> set_light_mode(LightMode mode) const override;
  runtime::Task<void> start() const override;
  runtime::Task<void> stop() const override;
  runtime::Task<void> destroy() const override;

  const device_ops::DeviceInfo& device_info() const { return device_info_; }

  // Which of the device's tasks are running.
  struct RunningTasks {
    bool listener = false;
    bool init = false;
    bool init_restart = false;
    bool light = false;
    bool light_restart = false;
    bool operator==(const RunningTasks&) const = default;
  };

  // For diagnosis and tests: the shared state as it stands.
  runtime::Task<std::optional<std::uint32_t>> device_id() const;
  runtime::Task<bool> device_ready() const;
  runtime::Task<std::size_t> queued_replies() const;
  runtime::Task<LightMode> light_mode() const;
  runtime::Task<RunningTasks> running_tasks() const;
  const TaskGroup& tasks() const { return tasks_; }

 private:
  // Task bodies. The init task greets the device in every cycle and, once
  // it is ready, asks for what is not known yet. The report listener sorts
  // the input reports until the stream ends or fails.
  static runtime::Task<void> init_task(QxHidBle self);
  static runtime::Task<void> listen_reports(QxHidBle self);
  static runtime::Task<void> delayed_init_restart(QxHidBle self);

  runtime::Task<void> set_ready(std::uint8_t ready) const;
  runtime::Task<void> queue_reply(std::vector<std::uint8_t> payload) const;
  runtime::Task<bool> write(std::span<const std::uint8_t> data, std::uint64_t delay_ms) const;

  device_ops::DeviceInfo device_info_;
  TaskGroup tasks_;
  runtime::Shared<std::optional<std::uint32_t>> device_id_;
  runtime::Shared<std::uint8_t> device_ready_;
  // How many times the device has become ready, and that count when the
  // init task last asked its light mode: the mode is asked once each time.
  runtime::Shared<std::uint64_t> times_ready_;
  runtime::Shared<std::uint64_t> mode_asked_at_;
  runtime::Shared<std::deque<std::vector<std::uint8_t>>> reply_queue_;
  TaskSlot listener_task_;
  TaskSlot init_task_;
  TaskSlot init_restart_task_;
  runtime::Shared<bool> loop_check_;
  // The light mode, the light task and its pending restart.
  DeviceLight<LightMode> light_;
  DeviceEnv env_;
};

}  // namespace io_qx_device
