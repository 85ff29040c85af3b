#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io_hid/device_info.hpp"
#include "io_qx_device/device_env.hpp"
#include "io_qx_device/dongle_wire.hpp"
#include "io_qx_device/task_slot.hpp"
#include "runtime/broadcast.hpp"
#include "shared/global_instances.hpp"
#include "shared/qx_device_ops.hpp"

namespace io_qx_device {

using shared::LightMode;

// The receiver's pauses; tests shorten them.
struct DongleTimings {
  // Before each status poll of a transaction, and again after a poll that
  // found the receiver neither ready nor offline.
  std::chrono::milliseconds poll_pause{100};
  // After the poll that found the receiver send-ready.
  std::chrono::milliseconds send_settle{1};
  // After each try of the ID query.
  std::chrono::milliseconds id_pause{500};
  // From the end of one status-monitor cycle to the next.
  std::chrono::milliseconds monitor_pause{2000};
};

// A 2.4 GHz receiver of the family, serving a keyboard slot and a mouse
// slot. Its status monitor learns which slots are online, their IDs and light
// modes, and starts the light task; commands reach a slot through the
// receiver's status/select/fetch handshake. Every field but the device info
// and key is a lock of its own, shared with the task copies (clone()).
class QxDongle final : public shared::QxDeviceOps {
 public:
  // No IDs, both slots offline, target Dongle, modes Other, no task. Sends
  // nothing.
  QxDongle(io_hid::DeviceInfo device_info, DeviceEnv env, DongleTimings timings = {});

  // A task copy: its own device info and key, the same locks.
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

  // Aborts the light task, if any, and waits for its end.
  runtime::Task<void> abort_light_task() const;
  // Replaces the light task by one for `mode`; none for Other.
  runtime::Task<void> start_light_task(LightMode mode) const;
  // Aborts the status monitor, if any, and waits for its end.
  runtime::Task<void> abort_status_monitor() const;
  // Replaces the status monitor by a new one.
  runtime::Task<void> start_status_monitor() const;
  // Stops the monitor and starts it again after the restart delay.
  runtime::Task<void> schedule_monitor_restart() const;
  // Stops the light and starts it again after the restart delay, in the mode
  // of the slot that the last selection named (the keyboard's for Dongle).
  runtime::Task<void> schedule_light_restart() const;

  // Task bodies.
  static runtime::Task<void> light_task(QxDongle self, LightMode mode);
  static runtime::Task<void> delayed_light_restart(QxDongle self, LightMode mode);
  static runtime::Task<void> status_monitor(QxDongle self);
  static runtime::Task<void> delayed_monitor_restart(QxDongle self);
  static runtime::Task<void> listen_vendor_commands(
      QxDongle self, runtime::Broadcast<shared::VendorData>::Receiver receiver);

  runtime::Task<void> set_loop_check_status(bool is_start) const override;
  runtime::Task<void> set_light_mode(LightMode mode) const override;
  runtime::Task<void> start() const override;
  runtime::Task<void> stop() const override;
  runtime::Task<void> destroy() const override;

  const io_hid::DeviceInfo& device_info() const { return device_info_; }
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
  runtime::Task<std::array<LightMode, 2>> slot_light_modes() const;
  runtime::Task<DongleTarget> target_type() const;
  runtime::Task<bool> loop_check() const;
  runtime::Task<RunningTasks> running_tasks() const;

 private:
  using IdCell = std::shared_ptr<runtime::RwLock<std::optional<std::uint32_t>>>;
  using StateCell = std::shared_ptr<runtime::RwLock<SlotStatus>>;

  runtime::Task<bool> send_report(const Bytes& data) const;
  runtime::Task<std::optional<Bytes>> read_report() const;
  // One wait of a transaction: true once `ready` holds for a poll; false
  // when no slot is online (after `offline_line`) or after the last poll.
  runtime::Task<bool> wait_until(bool for_send, const char* offline_line) const;
  // The light of one frame in `mode`, from the buffers as they stand.
  runtime::Task<DongleLightFrame> light_frame(LightMode mode) const;
  // One status-monitor cycle up to its sleep; it holds both slot records.
  runtime::Task<void> monitor_cycle() const;
  // What a vendor command for this receiver does.
  runtime::Task<void> on_vendor_command(shared::VendorCommand command) const;
  const IdCell& id_cell(DongleTarget slot) const;

  io_hid::DeviceInfo device_info_;
  std::string device_key_;
  IdCell keyboard_id_;
  IdCell mouse_id_;
  StateCell keyboard_state_;
  StateCell mouse_state_;
  std::shared_ptr<runtime::RwLock<DongleTarget>> target_type_;
  TaskSlot listener_task_;
  std::shared_ptr<runtime::RwLock<std::uint8_t>> busy_;
  TaskSlot status_monitor_;
  TaskSlot monitor_restart_task_;
  std::shared_ptr<runtime::RwLock<bool>> loop_check_;
  std::shared_ptr<runtime::RwLock<std::array<LightMode, 2>>> slot_light_modes_;
  TaskSlot light_task_;
  TaskSlot light_restart_task_;
  DeviceEnv env_;
  DongleTimings timings_;
};

}  // namespace io_qx_device
