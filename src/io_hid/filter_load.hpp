#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "db/store_error.hpp"
#include "ondara_manager.pb.h"
#include "runtime/task.hpp"

namespace io_hid {

// The filters stored in kFilterStore below `db_root`, in key order, printing
// a line for each value left out (it does not decode, or a report_count is
// above kMaxReportCount) and then the success line with the total. A value
// the store cannot read is left out as the listing leaves it out. Fails with
// the store's error only when it cannot be opened.
runtime::Task<std::expected<std::vector<ondara_manager::OndaraDeviceFilter>, db::StoreError>>
load_device_filters(std::filesystem::path db_root);

}  // namespace io_hid
