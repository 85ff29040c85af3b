#include <fmt/format.h>

#include <utility>

#include "io_qx_device/ble_reports.hpp"
#include "io_qx_device/qx_hid_ble.hpp"
#include "runtime/console_line.hpp"

namespace io_qx_device {

runtime::Task<void> QxHidBle::listen_reports(QxHidBle self) {
  auto stream = co_await io_hid::listen_to_reports(self.env_.hid_state, self.device_info_);
  if (!stream) co_return;
  for (;;) {
    auto item = co_await stream->next();
    if (!item || !*item) co_return;
    const std::string& data = (*item)->data();
    co_await self.on_report(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
}

// A report too short to say anything, like one of another kind, is passed
// over: ending the listener would leave the device deaf to its replies until
// the next start.
runtime::Task<void> QxHidBle::on_report(std::span<const std::uint8_t> report) const {
  auto input = classify_ble_report(report);
  using Kind = BleInput::Kind;
  if (input.kind == Kind::reply) {
    co_await queue_reply(std::move(input.payload));
  } else if (input.kind == Kind::vendor) {
    co_await on_vendor_command(input.command);
  } else if (input.kind == Kind::ready || input.kind == Kind::not_ready) {
    co_await set_ready(input.kind == Kind::ready ? 1 : 0);
  }
}

runtime::Task<void> QxHidBle::queue_reply(std::vector<std::uint8_t> payload) const {
  auto queue = co_await reply_queue_->write();
  if (queue->size() >= kReplyQueueLimit) queue->pop_front();
  queue->push_back(std::move(payload));
}

runtime::Task<void> QxHidBle::set_ready(std::uint8_t ready) const {
  std::uint8_t current = 0;
  {
    const auto guard = co_await device_ready_->read();
    current = *guard;
  }
  if (current == ready) co_return;
  auto guard = co_await device_ready_->write();
  *guard = ready;
}

runtime::Task<void> QxHidBle::on_vendor_command(shared::VendorCommand command) const {
  runtime::print_line(
      fmt::format("🔍 HID BLE Device Receive Vendor Commond: {}", shared::debug(command)));
  {
    // Held until the init restart is settled, so that a loop-check change
    // waits for the command.
    const auto loop_check = co_await loop_check_->read();
    co_await abort_init_task();
    if (!*loop_check) co_await replace_task(init_restart_task_, delayed_init_restart(clone()));
  }
  co_await abort_light_task();
  const bool light_changed = command == shared::VendorCommand::ChengeLight ||
                             command == shared::VendorCommand::ChengeSideLight ||
                             command == shared::VendorCommand::Reset;
  if (light_changed) *co_await light_mode_->write() = LightMode::Other;
  auto slot = co_await light_restart_task_->write();
  co_await abort_and_wait(std::exchange(*slot, std::nullopt));
  // The restart just ended may have started a light task since the abort
  // above; lighting stays off until the new restart.
  co_await abort_light_task();
  const LightMode mode = *co_await light_mode_->read();
  *slot = runtime::spawn(delayed_light_restart(clone(), mode));
}

}  // namespace io_qx_device
