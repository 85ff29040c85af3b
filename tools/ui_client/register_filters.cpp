// Opens a session on the manager, registers the device filters of the
// simulated HID bridge's default devices through AddDeviceFilter, and leaves
// again, as the user interface does when it starts.
//
//   ui_register_filters [address]     (default 127.0.0.1:6015)

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ondara_manager.grpc.pb.h"

namespace pb = ondara_manager;

namespace {

// Bounds only the wait for the connection, so the manager may still be starting up when this
// program runs.
constexpr auto kReadyTimeout = std::chrono::seconds(30);

// Builds a filter with exactly one report entry; the vendor id is the same for every filter, so
// callers vary only the other fields.
pb::OndaraDeviceFilter make_filter(pb::DeviceType type, std::uint32_t product_id,
                                   std::uint32_t usage, std::uint32_t usage_page,
                                   std::int32_t interface_number, std::uint32_t report_id,
                                   std::uint32_t report_count, pb::ReportType report_type) {
  pb::OndaraDeviceFilter filter;
  filter.set_device_type(type);
  filter.set_vendor_id(0x1A2B);
  filter.set_product_id(product_id);
  filter.set_usage(usage);
  filter.set_usage_page(usage_page);
  filter.set_interface_number(interface_number);
  auto* report = filter.add_reports();
  report->set_report_id(report_id);
  report->set_report_count(report_count);
  report->set_report_type(report_type);
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1:6015";
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + kReadyTimeout)) {
    fmt::print(stderr, "ui_register_filters: the manager at {} does not answer\n", address);
    return 1;
  }
  auto stub = pb::OndaraManager::NewStub(channel);

  grpc::ClientContext monitoring;
  pb::Empty empty;
  auto stream = stub->StartClientMonitoring(&monitoring, empty);
  pb::ClientMonitoringResponse first;
  if (!stream->Read(&first)) {
    fmt::print(stderr, "ui_register_filters: no session: {}\n", stream->Finish().error_message());
    return 1;
  }

  pb::AddDeviceFilterRequest request;
  request.set_session_id(first.client_info().session_id());
  *request.add_filters() = make_filter(pb::Keyboard, 0x00C5, 0x61, 0xFF60, 2, 6, 64, pb::Feature);
  *request.add_filters() = make_filter(pb::Mouse, 0x00C6, 0x61, 0xFF60, 1, 6, 64, pb::Feature);
  *request.add_filters() = make_filter(pb::Vendor, 0x00C5, 0x01, 0xFF00, 3, 5, 3, pb::Input);
  *request.add_filters() = make_filter(pb::Dongle, 0x00C7, 0x02, 0xFF02, 1, 6, 64, pb::Feature);
  *request.add_filters() = make_filter(pb::Ble, 0x00B5, 0x01, 0xFF55, 0, 6, 20, pb::Output);

  grpc::ClientContext call;
  pb::AddDeviceFilterResponse reply;
  const auto status = stub->AddDeviceFilter(&call, request, &reply);
  // Leaving the session lets the manager start its devices again.
  monitoring.TryCancel();
  if (!status.ok()) {
    fmt::print(stderr, "ui_register_filters: AddDeviceFilter failed: {} {}\n",
               static_cast<int>(status.error_code()), status.error_message());
    return 1;
  }
  fmt::print("ui_register_filters: {} {}\n",
             reply.success() ? "registered:" : "refused:", reply.message());
  return reply.success() ? 0 : 1;
}
