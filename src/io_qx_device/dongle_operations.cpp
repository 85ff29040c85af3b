#include <fmt/format.h>

#include <utility>

#include "io_qx_device/device_records.hpp"
#include "io_qx_device/qx_dongle.hpp"
#include "io_qx_device/vendor_commands.hpp"
#include "runtime/console_line.hpp"

namespace io_qx_device {

QxDongle::QxDongle(device_ops::DeviceInfo device_info, DeviceEnv env)
    : device_info_(std::move(device_info)),
      device_key_(io_qx_device::device_key(device_info_.vendor_id, device_info_.product_id)),
      keyboard_id_(runtime::make_shared_cell(std::optional<std::uint32_t>())),
      mouse_id_(runtime::make_shared_cell(std::optional<std::uint32_t>())),
      keyboard_state_(runtime::make_shared_cell(SlotStatus{})),
      mouse_state_(runtime::make_shared_cell(SlotStatus{})),
      target_type_(runtime::make_shared_cell(DongleTarget::Dongle)),
      listener_task_(new_task_slot()),
      busy_(runtime::make_shared_cell(std::uint8_t{0})),
      status_monitor_(new_task_slot()),
      monitor_restart_task_(new_task_slot()),
      loop_check_(runtime::make_shared_cell(false)),
      modes_learned_(runtime::make_shared_cell(std::array<bool, 2>{false, false})),
      light_(tasks_, SlotModes{LightMode::Other, LightMode::Other}, env.os_version_class,
             env.timings.restart_delay),
      env_(std::move(env)) {}

// The write waits for a vendor command that is settling the monitor's restart, since that holds
// the read lock. The new value is in place before the monitor is started or ended.
runtime::Task<void> QxDongle::set_loop_check_status(bool is_start) const {
  *co_await loop_check_->write() = is_start;
  if (is_start) {
    co_await start();
  } else {
    // Only the monitor is ended here: the listener and the light task go on.
    co_await abort_status_monitor();
  }
}

runtime::Task<void> QxDongle::start() const {
  co_await stop();
  auto act = [self = clone()](shared::VendorCommand command) {
    return self.on_vendor_command(command);
  };
  co_await start_vendor_listener(listener_task_, tasks_, env_.vendor_data_channel, device_key_,
                                 std::move(act));
  co_await start_status_monitor();
}

runtime::Task<void> QxDongle::stop() const {
  co_await tasks_.stop();
  auto keyboard = co_await keyboard_state_->write();
  auto mouse = co_await mouse_state_->write();
  *keyboard = SlotStatus{};
  *mouse = SlotStatus{};
}

runtime::Task<void> QxDongle::destroy() const {
  co_await stop();
  runtime::print_line(fmt::format("💥 ({:04X}|{:04X}) 24G Dongle Device is destroyed",
                                  device_info_.vendor_id, device_info_.product_id));
}

runtime::Task<void> QxDongle::schedule_monitor_restart() const {
  co_await abort_status_monitor();
  co_await replace_task(monitor_restart_task_, tasks_, delayed_monitor_restart(clone()));
}

runtime::Task<void> QxDongle::on_vendor_command(shared::VendorCommand command) const {
  runtime::print_line(
      fmt::format("🔍 24G Dongle Receive Vendor Commond: {}", shared::debug(command)));
  {
    // Held across both steps, so that a loop-check change waits for them.
    const auto loop_check = co_await loop_check_->read();
    co_await abort_status_monitor();
    if (!*loop_check) co_await schedule_monitor_restart();
  }
  std::optional<SlotModes> reset;
  switch (command) {
    case shared::VendorCommand::ChengeLight:
    case shared::VendorCommand::ChengeSideLight:
    case shared::VendorCommand::Reset:
      reset = SlotModes{LightMode::Other, LightMode::Other};
      break;
    case shared::VendorCommand::Start:
    case shared::VendorCommand::Stop:
    case shared::VendorCommand::Other:
      break;
  }
  // The light comes back in the mode of the slot last selected, the
  // keyboard's for the receiver itself.
  auto target_mode = [target_type = target_type_](SlotModes modes) -> runtime::Task<LightMode> {
    const auto target = *co_await target_type->read();
    co_return target == DongleTarget::Mouse ? modes[1] : modes[0];
  };
  co_await light_.pause(reset, std::move(target_mode), frames_of(*this));
}

runtime::Task<std::optional<std::uint32_t>> QxDongle::slot_id(DongleTarget slot) const {
  co_return *co_await id_cell(slot)->read();
}

// Anything but Mouse, Dongle included, gives the keyboard's record.
runtime::Task<SlotStatus> QxDongle::slot_state(DongleTarget slot) const {
  const auto& state = slot == DongleTarget::Mouse ? mouse_state_ : keyboard_state_;
  co_return *co_await state->read();
}

runtime::Task<SlotModes> QxDongle::slot_light_modes() const {
  co_return co_await light_.mode();
}

runtime::Task<DongleTarget> QxDongle::target_type() const {
  co_return *co_await target_type_->read();
}

runtime::Task<bool> QxDongle::loop_check() const {
  co_return *co_await loop_check_->read();
}

runtime::Task<QxDongle::RunningTasks> QxDongle::running_tasks() const {
  RunningTasks running;
  running.listener = co_await is_running(listener_task_);
  running.status_monitor = co_await is_running(status_monitor_);
  running.monitor_restart = co_await is_running(monitor_restart_task_);
  const auto light = co_await light_.running();
  running.light = light.light;
  running.light_restart = light.restart;
  co_return running;
}

}  // namespace io_qx_device
