#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "io_hid/device_info.hpp"
#include "io_qx_device/device_env.hpp"
#include "io_qx_device/task_slot.hpp"
#include "runtime/sync.hpp"
#include "shared/qx_device_ops.hpp"
#include "shared/types.hpp"

namespace io_qx_device {

using shared::LightMode;

// The pauses of a BLE HID device; tests shorten them.
struct BleTimings {
  // Before every light report.
  std::chrono::milliseconds frame_pause{20};
  // From the init report to the look at the device's readiness.
  std::chrono::milliseconds ready_pause{300};
  // From the end of one init cycle to the next.
  std::chrono::milliseconds cycle_pause{5000};
  // From a vendor command to the light and init restarts.
  std::chrono::milliseconds restart_delay{5000};
};

// A BLE HID keyboard or mouse of the family. Commands and light reports go
// out as output reports (Write); the device's replies, its readiness and its
// own vendor commands come back on its input report stream, which the report
// listener sorts. An init task greets the device until it is ready, then
// learns its ID and light mode and starts the light task. Every field but the
// device info is a lock of its own, shared with the task copies (clone())
// that its tasks work on.
class QxHidBle final : public shared::QxDeviceOps {
 public:
  // Replies kept for the next transaction; older ones are dropped, so a
  // chatty device cannot grow the queue without bound.
  static constexpr std::size_t kReplyQueueLimit = 16;

  // No ID, not ready, light mode Other, no task. Sends nothing.
  QxHidBle(io_hid::DeviceInfo device_info, DeviceEnv env, BleTimings timings = {});

  // A task copy: its own device info, the same locks.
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
  // Ends the light task, if any; then, unless `mode` is Other, spawns one.
  runtime::Task<void> start_light_task(LightMode mode) const;
  runtime::Task<void> abort_light_task() const;

  // The light task's body: after a pause, one light report of `mode`'s
  // source, over and over, until aborted. Ends at once for Other, or when
  // OS_VERSION_CLASS is not 0.
  static runtime::Task<void> light_task(QxHidBle self, LightMode mode);
  // The init task's body: greets the device in every cycle and, once it is
  // ready, asks for what is not known yet. Runs until aborted.
  static runtime::Task<void> init_task(QxHidBle self);
  // The report listener's body: sorts the device's input reports until the
  // stream ends or fails.
  static runtime::Task<void> listen_reports(QxHidBle self);
  // Wait the restart delay, then start the light task for `mode`, or the
  // init task.
  static runtime::Task<void> delayed_light_restart(QxHidBle self, LightMode mode);
  static runtime::Task<void> delayed_init_restart(QxHidBle self);

  runtime::Task<void> set_loop_check_status(bool is_start) const override;
  runtime::Task<void> set_light_mode(LightMode mode) const override;
  runtime::Task<void> start() const override;
  runtime::Task<void> stop() const override;
  runtime::Task<void> destroy() const override;

  const io_hid::DeviceInfo& device_info() const { return device_info_; }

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

 private:
  template <class T>
  using Shared = std::shared_ptr<runtime::RwLock<T>>;

  // Acts on one input report, report id first.
  runtime::Task<void> on_report(std::span<const std::uint8_t> report) const;
  runtime::Task<void> set_ready(std::uint8_t ready) const;
  runtime::Task<void> queue_reply(std::vector<std::uint8_t> payload) const;
  // What a vendor command from the device does to it.
  runtime::Task<void> on_vendor_command(shared::VendorCommand command) const;
  runtime::Task<bool> write(std::span<const std::uint8_t> data, std::uint64_t delay_ms) const;
  // Aborts the tasks of the slots in order, each ended before the next.
  runtime::Task<void> abort_tasks(std::vector<const TaskSlot*> slots) const;

  io_hid::DeviceInfo device_info_;
  Shared<std::optional<std::uint32_t>> device_id_;
  Shared<std::uint8_t> device_ready_;
  Shared<std::deque<std::vector<std::uint8_t>>> reply_queue_;
  TaskSlot listener_task_;
  TaskSlot init_task_;
  TaskSlot init_restart_task_;
  Shared<bool> loop_check_;
  Shared<LightMode> light_mode_;
  TaskSlot light_task_;
  TaskSlot light_restart_task_;
  DeviceEnv env_;
  BleTimings timings_;
};

}  // namespace io_qx_device
