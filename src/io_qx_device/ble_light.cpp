#include <utility>

#include "io_qx_device/ble_reports.hpp"
#include "io_qx_device/qx_hid_ble.hpp"
#include "runtime/time.hpp"

namespace io_qx_device {

runtime::Task<bool> QxHidBle::write(std::span<const std::uint8_t> data,
                                    std::uint64_t delay_ms) const {
  const bool written = co_await io_hid::write_report(env_.hid_state, device_info_, data, delay_ms);
  co_return written;
}

runtime::Task<void> QxHidBle::start_light_task(LightMode mode) const {
  co_await light_.start_light_task(mode, frames_of(*this));
}

runtime::Task<void> QxHidBle::set_light_mode(LightMode mode) const {
  co_await light_.set_light_mode(mode, mode, frames_of(*this));
}

runtime::Task<void> QxHidBle::light_frames(QxHidBle self, LightMode mode) {
  for (;;) {
    co_await runtime::sleep(self.env_.timings.frame_pause);
    std::vector<std::uint8_t> report;
    if (mode == LightMode::Screen) {
      const auto colour = co_await self.env_.screen_color->read();
      report = ble_screen_report(*colour);
    } else {
      const auto levels = co_await self.env_.rhythm_data->read();
      report = ble_music_report(*levels);
    }
    // A failed write changes nothing: the next pass writes the next report.
    (void)co_await self.write(report, 0);
  }
}

}  // namespace io_qx_device
