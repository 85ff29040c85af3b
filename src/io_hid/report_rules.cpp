/*
 * Decides which report a call uses and lays out the bytes it sends, without locks or I/O.
 */
#include "io_hid/report_rules.hpp"

#include <algorithm>

namespace io_hid {

namespace {

bool serves(std::int32_t report_type, ReportUse use) {
  switch (use) {
    case ReportUse::Output:
      return report_type == ondara_manager::Input || report_type == ondara_manager::Output ||
             report_type == ondara_manager::OutInput || report_type == ondara_manager::All;
    case ReportUse::Feature:
      return report_type == ondara_manager::Feature || report_type == ondara_manager::All;
  }
  return false;
}

}  // namespace

// The result points into `reports`, so it is valid just as long as that vector is alive and
// unchanged.
const ondara_manager::OndaraReport* choose_report(
    const std::vector<ondara_manager::OndaraReport>& reports, ReportUse use) {
  const auto found = std::find_if(reports.begin(), reports.end(), [use](const auto& report) {
    return serves(static_cast<std::int32_t>(report.report_type()), use);
  });
  return found == reports.end() ? nullptr : &*found;
}

std::string report_data(const ondara_manager::OndaraReport& report,
                        std::span<const std::uint8_t> data) {
  // At least 1 even for a report_count of 0, so the id byte has a place and `length - 1` cannot
  // wrap. With id 0x105, report_count 2 and data 01 02 03, the result is 05 01 02.
  const auto length = static_cast<std::size_t>(report_length(report.report_count()));
  std::string bytes(length, '\0');
  bytes[0] = static_cast<char>(report.report_id() & 0xFF);
  const auto copied = std::min(data.size(), length - 1);
  std::copy_n(data.begin(), copied, bytes.begin() + 1);
  return bytes;
}

}  // namespace io_hid
