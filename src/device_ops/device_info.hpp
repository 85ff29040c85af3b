#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ondara_manager.pb.h"

namespace device_ops {

// What every device object starts with: the HID interface as the bridge
// announced it and the reports of the filter that matched it. The report
// operations read `path`, `reports` and `flag` and change nothing.
struct DeviceInfo {
  std::string path;
  std::optional<std::string> product_string;
  std::optional<std::string> manufacturer_string;
  std::optional<std::int32_t> interface_number;
  std::uint64_t locked_by_client_id = 0;
  std::uint32_t vendor_id = 0;
  std::uint32_t product_id = 0;
  std::uint32_t usage_page = 0;
  std::uint32_t usage = 0;
  std::vector<ondara_manager::OndaraReport> reports;
  bool flag = false;
};

}  // namespace device_ops
