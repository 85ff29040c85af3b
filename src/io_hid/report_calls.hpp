#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io_hid/hid_service.hpp"
#include "runtime/task.hpp"
#include "shared/global_instances.hpp"

namespace io_hid {

// The bridge halves of the report operations, on a HidState whose HID_STATE
// read lock the caller holds for the whole call: each copies the client and
// the session id, makes its one call and prints its failure line. Without a
// client or session id they send nothing and fail.

runtime::Task<std::optional<InputReportStream>> bridge_listen_to_reports(
    const shared::HidState& state, std::string path, bool flag);

runtime::Task<bool> bridge_write(const shared::HidState& state, std::string path, std::string data,
                                 bool flag);

runtime::Task<bool> bridge_send_feature_report(const shared::HidState& state, std::string path,
                                               std::string data, bool flag);

runtime::Task<std::optional<std::vector<std::uint8_t>>> bridge_get_feature_report(
    const shared::HidState& state, std::string path, std::string data, bool flag);

}  // namespace io_hid
