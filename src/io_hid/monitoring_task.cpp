#include <fmt/format.h>

#include <utility>

#include "gen_proto/decode.hpp"
#include "io_hid/filter_rules.hpp"
#include "io_hid/hid_client.hpp"
#include "runtime/console_line.hpp"

namespace io_hid {

namespace {

runtime::Task<void> record_client_info(const hid::ClientInfo& info,
                                       const shared::SharedSlot<std::uint64_t>& client_id,
                                       const shared::SharedSlot<std::string>& session_id) {
  runtime::print_line("--- HID GRPC Start Device Monitoring Success ---");
  runtime::print_line("✅ Start Device Monitoring Success!");
  runtime::print_line(fmt::format("  -Client ID: {}", info.client_id()));
  runtime::print_line("  -Session ID: " + mask_session_id(info.session_id()));
  {
    auto slot = co_await client_id->write();
    *slot = info.client_id();
  }
  auto slot = co_await session_id->write();
  *slot = info.session_id();
}

}  // namespace

runtime::Task<void> handle_device_event(const DeviceContext& devices, const hid::DeviceEvent& event,
                                        std::uint64_t own_client_id) {
  if (!event.has_device()) {
    runtime::eprint_line("❌ Failed to Get Device");
    co_return;
  }
  const auto& device = event.device();
  switch (event.event_type()) {
    case 1:
    case 4:
      co_await attach_device(devices, device);
      break;
    case 3:
      if (device.locked_by_client_id() == own_client_id) break;
      [[fallthrough]];
    case 0:
    case 2:
      co_await detach_device(devices, device);
      break;
    default:
      break;
  }
}

runtime::Task<void> device_monitoring_task(rpc::ServerStream stream,
                                           shared::SharedSlot<std::uint64_t> client_id,
                                           shared::SharedSlot<std::string> session_id,
                                           DeviceContext devices) {
  std::uint64_t own_client_id = 0;
  for (;;) {
    auto item = co_await stream.next();
    if (!item || !*item) break;
    auto response = gen_proto::decode<hid::MonitoringResponse>(**item);
    if (!response) {
      runtime::eprint_line("❌ HID GRPC Failed to Decode Start Device Monitoring Response: " +
                           response.error().text());
      continue;
    }
    switch (response->response_case()) {
      case hid::MonitoringResponse::kClientInfo:
        own_client_id = response->client_info().client_id();
        co_await record_client_info(response->client_info(), client_id, session_id);
        break;
      case hid::MonitoringResponse::kDeviceEventList:
        for (const auto& event : response->device_event_list().events()) {
          co_await handle_device_event(devices, event, own_client_id);
        }
        break;
      default:
        runtime::eprint_line("❌ HID GRPC Failed to Get Start Device Monitoring Response");
        break;
    }
  }
  runtime::print_line("❌ HID GRPC Start Device Monitoring Task Stopped");
}

}  // namespace io_hid
