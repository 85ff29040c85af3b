#pragma once

#include <cstdint>
#include <vector>

#include "ondara_manager.pb.h"

namespace hid_e2e {

// One filter of the simulated bridge's default devices (vendor id 0x1A2B).
inline ondara_manager::OndaraDeviceFilter sim_filter(ondara_manager::DeviceType type,
                                                     std::uint32_t product, std::uint32_t usage,
                                                     std::uint32_t usage_page,
                                                     std::int32_t interface_number,
                                                     std::uint32_t report_id, std::uint32_t count,
                                                     ondara_manager::ReportType report_type) {
  ondara_manager::OndaraDeviceFilter filter;
  filter.set_device_type(type);
  filter.set_vendor_id(0x1A2B);
  filter.set_product_id(product);
  filter.set_usage(usage);
  filter.set_usage_page(usage_page);
  filter.set_interface_number(interface_number);
  auto& report = *filter.add_reports();
  report.set_report_id(report_id);
  report.set_report_count(count);
  report.set_report_type(report_type);
  return filter;
}

// The filters of the default keyboard, mouse and vendor channel, in the
// key order of the store; the USB devices' reports have `report_count`.
inline std::vector<ondara_manager::OndaraDeviceFilter> sim_filters(std::uint32_t report_count) {
  namespace pb = ::ondara_manager;
  return {sim_filter(pb::Vendor, 0xC5, 0x01, 0xFF00, 3, 5, 3, pb::Input),
          sim_filter(pb::Keyboard, 0xC5, 0x61, 0xFF60, 2, 6, report_count, pb::Feature),
          sim_filter(pb::Mouse, 0xC6, 0x61, 0xFF60, 1, 6, report_count, pb::Feature)};
}

}  // namespace hid_e2e
