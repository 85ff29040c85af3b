#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_ops/device_info.hpp"
#include "hid.pb.h"
#include "ondara_manager.pb.h"

namespace io_hid {

// Whether `filter` names `device`: equal vendor id, product id, usage page and
// usage, and the same interface number as an optional value (absent matches
// only absent).
bool filter_matches(const ondara_manager::OndaraDeviceFilter& filter, const hid::HidDevice& device);

// The first filter, in list order, that names `device`; null for none.
const ondara_manager::OndaraDeviceFilter* first_match(
    const std::vector<ondara_manager::OndaraDeviceFilter>& filters, const hid::HidDevice& device);

// The device_ops::DeviceInfo of an arriving interface: its nine fields, the filter's
// reports and a false flag.
device_ops::DeviceInfo device_info_of(const hid::HidDevice& device,
                                      const ondara_manager::OndaraDeviceFilter& filter);

// The first report_count of the filter above kMaxReportCount, if any.
std::optional<std::uint32_t> oversized_report_count(
    const ondara_manager::OndaraDeviceFilter& filter);

// The request that opens a monitoring stream for `filters`, one
// MonitoringFilter each, in list order.
hid::StartDeviceMonitoringRequest monitoring_request(
    const std::vector<ondara_manager::OndaraDeviceFilter>& filters);

// A session id fit for the console: its first four characters, then one "*"
// for each further character.
std::string mask_session_id(std::string_view session_id);

}  // namespace io_hid
