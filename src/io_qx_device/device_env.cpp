/*
 * Gathers the process-wide shared instances into one environment for the device objects, with the
 * pauses left at their declared defaults.
 */
#include "io_qx_device/device_env.hpp"

namespace io_qx_device {

DeviceEnv process_env() {
  return DeviceEnv{
      .hid_state = shared::hid_state(),
      .vendor_data_channel = shared::vendor_data_channel(),
      .rhythm_data = shared::rhythm_data(),
      .screen_color = shared::screen_color(),
      .os_version_class = shared::os_version_class(),
      .timings = {},
  };
}

}  // namespace io_qx_device
