#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "device_ops/device_info.hpp"
#include "io_hid/hid_service.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shared/global_instances.hpp"

namespace io_hid {

// The report operations through which a device reaches its HID interface.
// Each takes HID_STATE's read lock (after its delay, in milliseconds) and
// holds it until its one call to the bridge has returned; none retries.
// Without a client or a session id in the state it prints "❌ HID GRPC
// Failed to Get Client" or "❌ HID GRPC Failed to Get Session ID" on standard
// error and sends nothing. The data sent is the chosen report's id byte and
// `data`, padded with zeros or cut to exactly report_count + 1 bytes.
// Pass named buffers, not temporaries, inside a co_await.

// The open stream of the interface's input reports, or none when the call
// failed ("❌ HID GRPC Failed to Listen to Reports: {status}").
runtime::Task<std::optional<InputReportStream>> listen_to_reports(
    const device_ops::DeviceInfo& info);

// Sends one output report (the first of type Input, Output, OutInput or
// All). False when none qualifies ("❌ HID Normal Write: No output report
// found" on standard error) or the call failed ("❌ HID GRPC Failed to
// Write: {status}").
runtime::Task<bool> write_report(const device_ops::DeviceInfo& info,
                                 std::span<const std::uint8_t> data, std::uint64_t delay_ms);

// Sends one feature report (the first of type Feature or All). False when
// none qualifies ("❌ HID Normal Write: No feature report found") or the call
// failed ("❌ HID GRPC Failed to Send Feature Report: {status}").
runtime::Task<bool> send_feature_report(const device_ops::DeviceInfo& info,
                                        std::span<const std::uint8_t> data, std::uint64_t delay_ms);

// Reads one feature report, asking with the chosen report's id and
// report_count zero bytes; gives the reply's bytes unchanged, report id
// first. None when no report qualifies (as send_feature_report) or the call
// failed ("❌ HID GRPC Failed to Get Feature Report: {status}").
runtime::Task<std::optional<std::vector<std::uint8_t>>> get_feature_report(
    const device_ops::DeviceInfo& info, std::uint64_t delay_ms);

// The same operations on `hid_state` in place of HID_STATE.
runtime::Task<std::optional<InputReportStream>> listen_to_reports(
    runtime::Shared<shared::HidState> hid_state, const device_ops::DeviceInfo& info);
runtime::Task<bool> write_report(runtime::Shared<shared::HidState> hid_state,
                                 const device_ops::DeviceInfo& info,
                                 std::span<const std::uint8_t> data, std::uint64_t delay_ms);
runtime::Task<bool> send_feature_report(runtime::Shared<shared::HidState> hid_state,
                                        const device_ops::DeviceInfo& info,
                                        std::span<const std::uint8_t> data, std::uint64_t delay_ms);
runtime::Task<std::optional<std::vector<std::uint8_t>>> get_feature_report(
    runtime::Shared<shared::HidState> hid_state, const device_ops::DeviceInfo& info,
    std::uint64_t delay_ms);

}  // namespace io_hid
