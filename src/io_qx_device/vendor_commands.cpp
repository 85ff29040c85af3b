#include "io_qx_device/vendor_commands.hpp"

#include <utility>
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

runtime::Task<void> follow_vendor_commands(
    runtime::Broadcast<shared::VendorData>::Receiver receiver, std::string device_key,
    std::function<runtime::Task<void>(shared::VendorCommand)> act) {
  for (;;) {
    const auto command = co_await next_vendor_command(receiver, device_key);
    if (!command) co_return;
    co_await act(*command);
  }
}

runtime::Task<void> start_vendor_listener(
    const TaskSlot& slot, const TaskGroup& group,
    const runtime::Shared<shared::VendorDataChannel>& channel, std::string device_key,
    std::function<runtime::Task<void>(shared::VendorCommand)> act) {
  auto receiver = (co_await channel->read())->sender.subscribe();
  // A listener left from an overlapping start would act on every item twice.
  co_await replace_task(
      slot, group,
      follow_vendor_commands(std::move(receiver), std::move(device_key), std::move(act)));
}

}  // namespace io_qx_device
