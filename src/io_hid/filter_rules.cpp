#include "io_hid/filter_rules.hpp"

#include <algorithm>

#include "io_hid/report_rules.hpp"

namespace io_hid {

bool filter_matches(const ondara_manager::OndaraDeviceFilter& filter,
                    const hid::HidDevice& device) {
  if (filter.vendor_id() != device.vendor_id() || filter.product_id() != device.product_id() ||
      filter.usage_page() != device.usage_page() || filter.usage() != device.usage()) {
    return false;
  }
  // Past this line both sides have a number or neither does. A filter without one is therefore no
  // wildcard: it rejects an interface numbered 0.
  if (filter.has_interface_number() != device.has_interface_number()) return false;
  return !filter.has_interface_number() || filter.interface_number() == device.interface_number();
}

const ondara_manager::OndaraDeviceFilter* first_match(
    const std::vector<ondara_manager::OndaraDeviceFilter>& filters, const hid::HidDevice& device) {
  const auto found = std::find_if(filters.begin(), filters.end(), [&device](const auto& filter) {
    return filter_matches(filter, device);
  });
  return found == filters.end() ? nullptr : &*found;
}

device_ops::DeviceInfo device_info_of(const hid::HidDevice& device,
                                      const ondara_manager::OndaraDeviceFilter& filter) {
  device_ops::DeviceInfo info{
      .path = device.path(),
      .product_string = std::nullopt,
      .manufacturer_string = std::nullopt,
      .interface_number = std::nullopt,
      .locked_by_client_id = device.locked_by_client_id(),
      .vendor_id = device.vendor_id(),
      .product_id = device.product_id(),
      .usage_page = device.usage_page(),
      .usage = device.usage(),
      .reports = {filter.reports().begin(), filter.reports().end()},
      .flag = false,
  };
  if (device.has_product_string()) info.product_string = device.product_string();
  if (device.has_manufacturer_string()) info.manufacturer_string = device.manufacturer_string();
  if (device.has_interface_number()) info.interface_number = device.interface_number();
  return info;
}

std::optional<std::uint32_t> oversized_report_count(
    const ondara_manager::OndaraDeviceFilter& filter) {
  for (const auto& report : filter.reports()) {
    // A count equal to kMaxReportCount is still accepted.
    if (report.report_count() > kMaxReportCount) return report.report_count();
  }
  return std::nullopt;
}

hid::StartDeviceMonitoringRequest monitoring_request(
    const std::vector<ondara_manager::OndaraDeviceFilter>& filters) {
  hid::StartDeviceMonitoringRequest request;
  for (const auto& filter : filters) {
    auto& monitoring = *request.add_filters();
    monitoring.set_vendor_id(filter.vendor_id());
    monitoring.set_product_id(filter.product_id());
    monitoring.set_usage_page(filter.usage_page());
    monitoring.set_usage(filter.usage());
    if (filter.has_interface_number()) monitoring.set_interface_number(filter.interface_number());
  }
  return request;
}

std::string mask_session_id(std::string_view session_id) {
  constexpr std::size_t kShown = 4;
  std::string masked;
  std::size_t characters = 0;
  for (const char byte : session_id) {
    // In UTF-8 the bytes after a character's first have the top bits 10, which is what masking
    // with 0xC0 and comparing with 0x80 tests. Counting the other bytes counts characters.
    const bool continuation = (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
    if (!continuation) ++characters;
    // A continuation byte shares the fate of its character: copied within the first four, dropped
    // after them. "abcdéf" gives "abcd**", since the two bytes of "é" add a single star.
    if (characters <= kShown) {
      masked += byte;
    } else if (!continuation) {
      masked += '*';
    }
  }
  return masked;
}

}  // namespace io_hid
