#include "io_qx_device/qx_vendor.hpp"

#include <fmt/format.h>

#include <utility>

#include "io_qx_device/device_records.hpp"
#include "runtime/console_line.hpp"

namespace io_qx_device {

QxVendor::QxVendor(device_ops::DeviceInfo device_info, DeviceEnv env)
    : device_info_(std::move(device_info)),
      device_key_(io_qx_device::device_key(device_info_.vendor_id, device_info_.product_id)),
      env_(std::move(env)) {}

runtime::Task<void> QxVendor::start_listener() const {
  auto sender = (co_await env_.vendor_data_channel->read())->sender;
  co_await replace_task(
      listener_task_, tasks_,
      listen_reports(device_info_, device_key_, std::move(sender), env_.hid_state));
}

runtime::Task<void> QxVendor::listen_reports(device_ops::DeviceInfo device_info,
                                             std::string device_key,
                                             runtime::Broadcast<shared::VendorData>::Sender sender,
                                             runtime::Shared<shared::HidState> hid_state) {
  auto stream = co_await io_hid::listen_to_reports(hid_state, device_info);
  if (!stream) co_return;
  for (;;) {
    auto item = co_await stream->next();
    if (!item || !*item) co_return;
    const std::string& data = (*item)->data();
    const auto command = decode_vendor_command(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    runtime::print_line(
        fmt::format("🔍 {} Device Receive Vendor Commond: {}", device_key, shared::debug(command)));
    sender.send({device_key, command});
  }
}

runtime::Task<void> QxVendor::set_loop_check_status(bool) const {
  co_return;
}
runtime::Task<void> QxVendor::set_light_mode(shared::LightMode) const {
  co_return;
}
runtime::Task<void> QxVendor::start() const {
  co_return;
}
runtime::Task<void> QxVendor::stop() const {
  co_return;
}

runtime::Task<void> QxVendor::destroy() const {
  co_await tasks_.stop();
  runtime::print_line(fmt::format("💥 ({:04X}|{:04X}) Vendor Device is destroyed",
                                  device_info_.vendor_id, device_info_.product_id));
}

}  // namespace io_qx_device
