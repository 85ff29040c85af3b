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
  if (*guard == 0 && ready != 0) ++*co_await times_ready_->write();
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
    if (!*loop_check) {
      co_await replace_task(init_restart_task_, tasks_, delayed_init_restart(clone()));
    }
  }
  std::optional<LightMode> reset;
  switch (command) {
    case shared::VendorCommand::ChengeLight:
    case shared::VendorCommand::ChengeSideLight:
    case shared::VendorCommand::Reset:
      reset = LightMode::Other;
      break;
    case shared::VendorCommand::Start:
    case shared::VendorCommand::Stop:
    case shared::VendorCommand::Other:
      break;
  }
  co_await light_.pause(reset, the_stored_mode, frames_of(*this));
}

}  // namespace io_qx_device
