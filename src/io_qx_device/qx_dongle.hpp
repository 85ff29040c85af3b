#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "device_ops/device_info.hpp"
#include "device_ops/qx_device_ops.hpp"
#include "io_qx_device/device_env.hpp"
#include "io_qx_device/device_light.hpp"
#include "io_qx_device/dongle_wire.hpp"
#include "io_qx_device/task_group.hpp"
#include "io_qx_device/task_slot.hpp"
#include "shared/global_instances.hpp"

namespace io_qx_device {

// A 2.4 GHz receiver of the family, serving a keyboard slot and a mouse
// slot. Its status monitor learns which slots are online, their IDs and light
// modes, and starts the light task; commands reach a slot through the
// receiver's status/select/fetch handshake. Every field but the device info
// and key is shared with the task copies (clone()).
class QxDongle final : public device_ops::QxDeviceOps {
 public:
  // No IDs, both slots offline, target Dongle, modes Other, no task. Sends
  // nothing.
  QxDongle(device_ops::DeviceInfo device_info, DeviceEnv env);

  // A task copy: its own device info and key, the same state.
  QxDongle clone() const { return *this; }

  // Both slots' status from one F7 query; all zero when it fails.
  runtime::Task<SlotStatuses> query_status() const;
  // Selects `target` with F6 unless it is the last one selected. False when
  // the selection could not be sent.
  runtime::Task<bool> select_target(DongleTarget target) const;
  // One command through the handshake: waits until the receiver takes it,
  // selects `target`, sends the frame, waits for the answer and fetches it.
  // The answer without its report id, or none (each failure has its lines).
  runtime::Task<std::optional<Bytes>> transact(Bytes command, DongleTarget target,
                                               std::uint8_t checksum_mode) const;
  // Up to three 0x8F queries of `slot`; stores the ID, or none, in the
  // slot's record. False without an ID, and at once for the Dongle target.
  runtime::Task<bool> query_device_id(DongleTarget slot) const;
  // The 0x87 query of `slot`; Other without a usable answer. Stores nothing.
  runtime::Task<LightMode> query_light_mode(DongleTarget slot) const;

  // Replaces the light task by one for `mode`; none for Other.
  runtime::Task<void> start_light_task(LightMode mode) const;
  // The light task's frames: each a header and a frame report of `mode`'s
  // source, paced by their delays, standing aside while a status query runs.
  static runtime::Task<void> light_frames(QxDongle self, LightMode mode);
  // Aborts the status monitor, if any, and waits for its end.
  runtime::Task<void> abort_status_monitor() const;
  // Replaces the status monitor by a new one.
  runtime::Task<void> start_status_monitor() const;
  // Stops the monitor and starts it again after the restart delay.
  runtime::Task<void> schedule_monitor_restart() const;

  // What a vendor command under the receiver's key does to it: it pauses the
  // status monitor (for good while the loop check is on) and the light, and
  // ChengeLight, ChengeSideLight and Reset turn both slots' modes to Other.
  runtime::Task<void> on_vendor_command(shared::VendorCommand command) const;

  runtime::Task<void> set_loop_check_status(bool is_start) const override;
  runtime::Task<void> set_light_mode(LightMode mode) const override;
  runtime::Task<void> start() const override;
  runtime::Task<void> stop() const override;
  runtime::Task<void> destroy() const override;

  const device_ops::DeviceInfo& device_info() const { return device_info_; }
  const std::string& device_key() const { return device_key_; }

  // Which of the receiver's tasks are running.
  struct RunningTasks {
    bool listener = false;
    bool status_monitor = false;
    bool monitor_restart = false;
    bool light = false;
    bool light_restart = false;
    bool operator==(const RunningTasks&) const = default;
  };
  // For diagnosis and tests: the shared state as it stands.
  runtime::Task<std::optional<std::uint32_t>> slot_id(DongleTarget slot) const;
  runtime::Task<SlotStatus> slot_state(DongleTarget slot) const;
  runtime::Task<SlotModes> slot_light_modes() const;
  runtime::Task<DongleTarget> target_type() const;
  runtime::Task<bool> loop_check() const;
  runtime::Task<RunningTasks> running_tasks() const;
  const TaskGroup& tasks() const { return tasks_; }

 private:
  // Task bodies.
  static runtime::Task<void> status_monitor(QxDongle self);
  static runtime::Task<void> delayed_monitor_restart(QxDongle self);

  runtime::Task<bool> send_report(const Bytes& data) const;
  runtime::Task<std::optional<Bytes>> read_report() const;
  // One wait of a transaction: true once `ready` holds for a poll; false
  // when no slot is online (after `offline_line`) or after the last poll.
  runtime::Task<bool> wait_until(bool for_send, const char* offline_line) const;
  // The light of one frame in `mode`, from the buffers as they stand.
  runtime::Task<DongleLightFrame> light_frame(LightMode mode) const;
  // One status-monitor cycle up to its sleep; it holds both slot records.
  runtime::Task<void> monitor_cycle() const;
  const runtime::Shared<std::optional<std::uint32_t>>& id_cell(DongleTarget slot) const;

  device_ops::DeviceInfo device_info_;
  std::string device_key_;
  TaskGroup tasks_;
  runtime::Shared<std::optional<std::uint32_t>> keyboard_id_;
  runtime::Shared<std::optional<std::uint32_t>> mouse_id_;
  runtime::Shared<SlotStatus> keyboard_state_;
  runtime::Shared<SlotStatus> mouse_state_;
  runtime::Shared<DongleTarget> target_type_;
  TaskSlot listener_task_;
  runtime::Shared<std::uint8_t> busy_;
  TaskSlot status_monitor_;
  TaskSlot monitor_restart_task_;
  runtime::Shared<bool> loop_check_;
  // Whether each slot's light mode was learned while it has been online: a
  // slot recorded online without it is asked again, as one come online.
  runtime::Shared<std::array<bool, 2>> modes_learned_;
  // The slot light modes, the light task and its pending restart.
  DeviceLight<SlotModes> light_;
  DeviceEnv env_;
};

}  // namespace io_qx_device
