#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "io_hid/hid_normal.hpp"
#include "runtime/sync.hpp"
#include "shared/global_instances.hpp"

namespace io_qx_device {

// The pauses of the device kinds; tests shorten them.
struct DeviceTimings {
  // Before every lighting frame of a USB device.
  std::chrono::milliseconds frame_pause{20};
  // After each unanswered ID query.
  std::chrono::milliseconds id_retry_pause{1000};
  // From a Start, Stop or Other vendor command to the light restart.
  std::chrono::milliseconds restart_delay{5000};
};

// What the device objects share with the rest of the manager: the HID state
// their reports go through, the vendor-command channel and the buffers their
// light tasks read. The manager passes the process-wide instances; tests
// build fresh ones.
struct DeviceEnv {
  io_hid::HidStateLock hid_state;
  std::shared_ptr<runtime::RwLock<shared::VendorDataChannel>> vendor_data_channel;
  std::shared_ptr<runtime::RwLock<std::vector<float>>> rhythm_data;
  std::shared_ptr<runtime::RwLock<std::vector<std::uint8_t>>> screen_color;
  std::shared_ptr<runtime::RwLock<std::uint8_t>> os_version_class;
  DeviceTimings timings;
};

// HID_STATE, VENDOR_DATA_CHANNEL, RHYTHM_DATA, SCREEN_COLOR and
// OS_VERSION_CLASS, with the product's pauses.
DeviceEnv process_env();

}  // namespace io_qx_device
