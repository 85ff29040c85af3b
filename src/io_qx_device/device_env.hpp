#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "io_hid/hid_normal.hpp"
#include "runtime/sync.hpp"
#include "shared/global_instances.hpp"

namespace io_qx_device {

// The pauses of the device kinds; tests shorten them.
struct DeviceTimings {
  // Before every lighting frame of a USB or BLE device.
  std::chrono::milliseconds frame_pause{20};
  // From a vendor command to the light's restart, and to the restart of the
  // receiver's status monitor or the BLE device's init task.
  std::chrono::milliseconds restart_delay{5000};
  // USB: after each unanswered ID query.
  std::chrono::milliseconds id_retry_pause{1000};
  // Receiver: before each status poll of a transaction, and again after a
  // poll that found the receiver neither ready nor offline.
  std::chrono::milliseconds poll_pause{100};
  // Receiver: after the poll that found it send-ready.
  std::chrono::milliseconds send_settle{1};
  // Receiver: after each try of a slot's ID query.
  std::chrono::milliseconds slot_id_pause{500};
  // Receiver: from the end of one status-monitor cycle to the next.
  std::chrono::milliseconds monitor_pause{2000};
  // BLE: from the init report to the look at the device's readiness.
  std::chrono::milliseconds ready_pause{300};
  // BLE: from the end of one init cycle to the next.
  std::chrono::milliseconds cycle_pause{5000};
};

// What the device objects share with the rest of the manager: the HID state
// their reports go through, the vendor-command channel and the buffers their
// light tasks read. The manager passes the process-wide instances; tests
// build fresh ones.
struct DeviceEnv {
  runtime::Shared<shared::HidState> hid_state;
  runtime::Shared<shared::VendorDataChannel> vendor_data_channel;
  runtime::Shared<std::vector<float>> rhythm_data;
  runtime::Shared<std::vector<std::uint8_t>> screen_color;
  runtime::Shared<std::uint8_t> os_version_class;
  DeviceTimings timings;
};

// HID_STATE, VENDOR_DATA_CHANNEL, RHYTHM_DATA, SCREEN_COLOR and
// OS_VERSION_CLASS, with the product's pauses.
DeviceEnv process_env();

}  // namespace io_qx_device
