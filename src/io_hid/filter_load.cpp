#include "io_hid/filter_load.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "db/operations.hpp"
#include "gen_proto/decode.hpp"
#include "io_hid/filter_rules.hpp"
#include "io_hid/hid_client.hpp"
#include "io_hid/report_rules.hpp"
#include "runtime/console_line.hpp"

namespace io_hid {

namespace {

constexpr std::string_view kDecodeFailed = "❌ HID Filters Decode Failed: ";

// Why a decoded filter is still refused, in the decoder's own form.
std::string oversized_text(std::uint32_t report_count) {
  gen_proto::DecodeError error(fmt::format("report_count {} is above the largest allowed, {}",
                                           report_count, kMaxReportCount));
  // Pushed from the inside outwards: first the field at fault, then the `reports` field that
  // contains it.
  error.push("OndaraReport", "report_count");
  error.push("OndaraDeviceFilter", "reports");
  return error.text();
}

}  // namespace

runtime::Task<std::expected<std::vector<ondara_manager::OndaraDeviceFilter>, db::StoreError>>
load_device_filters(std::filesystem::path db_root) {
  auto values = co_await db::get_all_values(std::move(db_root), std::string(kFilterStore));
  if (!values) co_return std::unexpected(std::move(values.error()));
  std::vector<ondara_manager::OndaraDeviceFilter> filters;
  for (const auto& value : *values) {
    auto filter = gen_proto::decode<ondara_manager::OndaraDeviceFilter>(value);
    if (!filter) {
      runtime::print_line(std::string(kDecodeFailed) + filter.error().text());
      continue;
    }
    if (const auto oversized = oversized_report_count(*filter)) {
      runtime::print_line(std::string(kDecodeFailed) + oversized_text(*oversized));
      continue;
    }
    filters.push_back(std::move(*filter));
  }
  runtime::print_line(fmt::format("✅ HID Update Filters Success; Total: {}", filters.size()));
  co_return filters;
}

}  // namespace io_hid
