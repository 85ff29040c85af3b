#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ondara_manager.pb.h"

namespace io_hid {

// The largest report_count a filter may give: every report call sizes its
// data by it.
inline constexpr std::uint32_t kMaxReportCount = 16383;

// What a report is chosen for: Output takes Input, Output, OutInput and All;
// Feature takes Feature and All.
enum class ReportUse { Output, Feature };

// The first report of `reports`, in list order, that serves `use`; null when
// none does (a report_type outside the enum never does).
const ondara_manager::OndaraReport* choose_report(
    const std::vector<ondara_manager::OndaraReport>& reports, ReportUse use);

// The bytes a report call sends: report_count + 1, computed without wrapping.
inline std::uint64_t report_length(std::uint32_t report_count) {
  return std::uint64_t{report_count} + 1;
}

// The low byte of the report's id, then `data`, padded with zeros or cut to
// exactly report_length bytes.
std::string report_data(const ondara_manager::OndaraReport& report,
                        std::span<const std::uint8_t> data);

}  // namespace io_hid
