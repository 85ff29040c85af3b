/*
 * Picks one device's commands out of a shared broadcast by receiving until an item's key matches.
 */
#include "io_qx_device/vendor_commands.hpp"

#include <variant>

namespace io_qx_device {

runtime::Task<std::optional<shared::VendorCommand>> next_vendor_command(
    runtime::Broadcast<shared::VendorData>::Receiver& receiver, const std::string& device_key) {
  for (;;) {
    auto item = co_await receiver.recv();
    if (!item) {
      // Other errors end the wait, and with it the caller's listening loop.
      if (std::holds_alternative<runtime::Lagged>(item.error())) continue;
      co_return std::nullopt;
    }
    if (item->first == device_key) co_return item->second;
  }
}

}  // namespace io_qx_device
