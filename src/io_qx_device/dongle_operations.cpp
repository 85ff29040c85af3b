#include <fmt/format.h>

#include <utility>

#include "io_qx_device/device_records.hpp"
#include "io_qx_device/qx_dongle.hpp"
#include "io_qx_device/vendor_commands.hpp"
#include "runtime/console_line.hpp"

namespace io_qx_device {

namespace {

template <class T>
std::shared_ptr<runtime::RwLock<T>> cell(T value) {
  return std::make_shared<runtime::RwLock<T>>(std::move(value));
}

}  // namespace

QxDongle::QxDongle(io_hid::DeviceInfo device_info, DeviceEnv env, DongleTimings timings)
    : device_info_(std::move(device_info)),
      device_key_(io_qx_device::device_key(device_info_.vendor_id, device_info_.product_id)),
      keyboard_id_(cell<std::optional<std::uint32_t>>(std::nullopt)),
      mouse_id_(cell<std::optional<std::uint32_t>>(std::nullopt)),
      keyboard_state_(cell(SlotStatus{})),
      mouse_state_(cell(SlotStatus{})),
      target_type_(cell(DongleTarget::Dongle)),
      listener_task_(new_task_slot()),
      busy_(cell<std::uint8_t>(0)),
      status_monitor_(new_task_slot()),
      monitor_restart_task_(new_task_slot()),
      loop_check_(cell(false)),
      slot_light_modes_(cell(std::array<LightMode, 2>{LightMode::Other, LightMode::Other})),
      light_task_(new_task_slot()),
      light_restart_task_(new_task_slot()),
      env_(std::move(env)),
      timings_(timings) {}

runtime::Task<void> QxDongle::set_loop_check_status(bool is_start) const {
  *co_await loop_check_->write() = is_start;
  if (is_start) {
    co_await start();
  } else {
    co_await abort_status_monitor();
  }
}

runtime::Task<void> QxDongle::start() const {
  co_await stop();
  auto receiver = (co_await env_.vendor_data_channel->read())->sender.subscribe();
  {
    auto slot = co_await listener_task_->write();
    auto listener = runtime::spawn(listen_vendor_commands(clone(), std::move(receiver)));
    // A listener left from an overlapping start would act on every item twice.
    co_await abort_and_wait(std::exchange(*slot, std::move(listener)));
  }
  co_await start_status_monitor();
}

// The pending restarts first, since they start the monitor and the light;
// the listener, which schedules restarts, last, and its restarts once more
// after it. Each task has ended before the next is taken out.
runtime::Task<void> QxDongle::stop() const {
  co_await abort_task(monitor_restart_task_);
  co_await abort_task(light_restart_task_);
  co_await abort_status_monitor();
  co_await abort_light_task();
  co_await abort_task(listener_task_);
  co_await abort_task(monitor_restart_task_);
  co_await abort_task(light_restart_task_);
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
  co_await replace_task(monitor_restart_task_, delayed_monitor_restart(clone()));
}

runtime::Task<void> QxDongle::schedule_light_restart() const {
  co_await abort_light_task();
  auto slot = co_await light_restart_task_->write();
  co_await abort_and_wait(std::exchange(*slot, std::nullopt));
  const auto modes = *co_await slot_light_modes_->read();
  const auto target = *co_await target_type_->read();
  const LightMode mode = target == DongleTarget::Mouse ? modes[1] : modes[0];
  *slot = runtime::spawn(delayed_light_restart(clone(), mode));
}

runtime::Task<void> QxDongle::listen_vendor_commands(
    QxDongle self, runtime::Broadcast<shared::VendorData>::Receiver receiver) {
  for (;;) {
    const auto command = co_await next_vendor_command(receiver, self.device_key_);
    if (!command) co_return;
    co_await self.on_vendor_command(*command);
  }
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
  co_await abort_light_task();
  switch (command) {
    case shared::VendorCommand::ChengeLight:
    case shared::VendorCommand::ChengeSideLight:
    case shared::VendorCommand::Reset:
      *co_await slot_light_modes_->write() = {LightMode::Other, LightMode::Other};
      break;
    case shared::VendorCommand::Start:
    case shared::VendorCommand::Stop:
    case shared::VendorCommand::Other:
      break;
  }
  co_await schedule_light_restart();
}

runtime::Task<std::optional<std::uint32_t>> QxDongle::slot_id(DongleTarget slot) const {
  co_return *co_await id_cell(slot)->read();
}

runtime::Task<SlotStatus> QxDongle::slot_state(DongleTarget slot) const {
  const auto& state = slot == DongleTarget::Mouse ? mouse_state_ : keyboard_state_;
  co_return *co_await state->read();
}

runtime::Task<std::array<LightMode, 2>> QxDongle::slot_light_modes() const {
  co_return *co_await slot_light_modes_->read();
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
  running.light = co_await is_running(light_task_);
  running.light_restart = co_await is_running(light_restart_task_);
  co_return running;
}

}  // namespace io_qx_device
