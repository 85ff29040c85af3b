#include <utility>

#include "io_qx_device/qx_device.hpp"
#include "io_qx_device/vendor_commands.hpp"

namespace io_qx_device {

runtime::Task<void> QxDevice::start_listener() const {
  auto act = [self = clone()](shared::VendorCommand command) {
    return self.on_vendor_command(command);
  };
  co_await start_vendor_listener(listener_task_, tasks_, env_.vendor_data_channel, device_key_,
                                 std::move(act));
}

runtime::Task<void> QxDevice::on_vendor_command(shared::VendorCommand command) const {
  switch (command) {
    case shared::VendorCommand::ChengeLight:
    case shared::VendorCommand::ChengeSideLight:
    case shared::VendorCommand::Reset:
      co_await light_.pause_until_set(LightMode::Other);
      co_return;
    case shared::VendorCommand::Start:
    case shared::VendorCommand::Stop:
    case shared::VendorCommand::Other:
      break;
  }
  co_await light_.pause(std::nullopt, the_stored_mode, frames_of(*this));
}

}  // namespace io_qx_device
