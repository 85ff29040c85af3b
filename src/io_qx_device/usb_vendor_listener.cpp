#include <utility>

#include "io_qx_device/qx_device.hpp"
#include "io_qx_device/vendor_commands.hpp"
#include "runtime/time.hpp"

namespace io_qx_device {

runtime::Task<void> QxDevice::start_listener() const {
  auto slot = co_await listener_task_->write();
  auto receiver = (co_await env_.vendor_data_channel->read())->sender.subscribe();
  auto listener = runtime::spawn(listen_vendor_commands(clone(), std::move(receiver)));
  // A listener left from an overlapping start would act on every item twice.
  co_await abort_and_wait(std::exchange(*slot, std::move(listener)));
}

runtime::Task<void> QxDevice::listen_vendor_commands(
    QxDevice self, runtime::Broadcast<shared::VendorData>::Receiver receiver) {
  for (;;) {
    const auto command = co_await next_vendor_command(receiver, self.device_key_);
    if (!command) co_return;
    co_await self.on_vendor_command(*command);
  }
}

// Runs under the restart slot's lock, as set_light_mode does, so that a mode
// set meanwhile either comes before the pause (and is paused with it) or
// after it (and ends it).
runtime::Task<void> QxDevice::on_vendor_command(shared::VendorCommand command) const {
  auto slot = co_await restart_task_->write();
  co_await abort_light_task();
  switch (command) {
    case shared::VendorCommand::ChengeLight:
    case shared::VendorCommand::ChengeSideLight:
    case shared::VendorCommand::Reset:
      *co_await light_mode_->write() = LightMode::Other;
      co_return;
    case shared::VendorCommand::Start:
    case shared::VendorCommand::Stop:
    case shared::VendorCommand::Other:
      break;
  }
  co_await abort_and_wait(std::exchange(*slot, std::nullopt));
  // Again, now that no restart is pending: one that fired since the first
  // abort may have lit the pause.
  co_await abort_light_task();
  const LightMode mode = *co_await light_mode_->read();
  *slot = runtime::spawn(delayed_light_restart(clone(), mode));
}

runtime::Task<void> QxDevice::delayed_light_restart(QxDevice self, LightMode mode) {
  co_await runtime::sleep(self.env_.timings.restart_delay);
  co_await self.start_light_task(mode);
}

}  // namespace io_qx_device
