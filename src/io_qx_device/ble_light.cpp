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

runtime::Task<void> QxHidBle::abort_light_task() const {
  co_await abort_task(light_task_);
}

runtime::Task<void> QxHidBle::start_light_task(LightMode mode) const {
  co_await abort_light_task();
  if (mode == LightMode::Other) co_return;
  // A concurrent start may have stored its task since the abort above.
  co_await replace_task(light_task_, light_task(clone(), mode));
}

runtime::Task<void> QxHidBle::set_light_mode(LightMode mode) const {
  *co_await light_mode_->write() = mode;
  // A restart still pending from a vendor command would undo this choice.
  co_await abort_task(light_restart_task_);
  co_await abort_light_task();
  co_await start_light_task(mode);
}

runtime::Task<void> QxHidBle::light_task(QxHidBle self, LightMode mode) {
  if (mode == LightMode::Other) co_return;
  const std::uint8_t os_class = *co_await self.env_.os_version_class->read();
  if (os_class != 0) co_return;
  for (;;) {
    co_await runtime::sleep(self.timings_.frame_pause);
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

runtime::Task<void> QxHidBle::delayed_light_restart(QxHidBle self, LightMode mode) {
  co_await runtime::sleep(self.timings_.restart_delay);
  co_await self.start_light_task(mode);
}

}  // namespace io_qx_device
