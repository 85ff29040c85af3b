#include <utility>

#include "io_qx_device/qx_dongle.hpp"
#include "runtime/time.hpp"

namespace io_qx_device {

runtime::Task<void> QxDongle::abort_light_task() const {
  co_await abort_task(light_task_);
}

runtime::Task<void> QxDongle::start_light_task(LightMode mode) const {
  co_await abort_light_task();
  if (mode == LightMode::Other) co_return;
  // A concurrent start may have stored its task since the abort above.
  co_await replace_task(light_task_, light_task(clone(), mode));
}

runtime::Task<void> QxDongle::set_light_mode(LightMode mode) const {
  // A restart pending from a vendor command would bring back the mode it
  // captured in place of the one chosen now.
  co_await abort_task(light_restart_task_);
  *co_await slot_light_modes_->write() = {mode, mode};
  co_await abort_light_task();
  co_await start_light_task(mode);
}

runtime::Task<void> QxDongle::delayed_light_restart(QxDongle self, LightMode mode) {
  co_await runtime::sleep(self.env_.timings.restart_delay);
  co_await self.start_light_task(mode);
}

runtime::Task<DongleLightFrame> QxDongle::light_frame(LightMode mode) const {
  if (mode == LightMode::Screen) {
    const auto colour = co_await env_.screen_color->read();
    co_return screen_light_frame(*colour);
  }
  const auto levels = co_await env_.rhythm_data->read();
  co_return music_light_frame(*levels);
}

runtime::Task<void> QxDongle::light_task(QxDongle self, LightMode mode) {
  if (mode == LightMode::Other) co_return;
  const std::uint8_t os_class = *co_await self.env_.os_version_class->read();
  if (os_class != 0) co_return;
  for (;;) {
    {
      // Held for the whole frame, so that a status query never falls
      // between its two reports.
      const auto busy = co_await self.busy_->read();
      if (*busy == 0) {
        const auto light = co_await self.light_frame(mode);
        // A failed report changes nothing: the frame goes on, then the next.
        (void)co_await self.send_report(light.header);
        (void)co_await self.send_report(light.frame);
        continue;
      }
    }
    co_await runtime::sleep(self.timings_.poll_pause);
  }
}

}  // namespace io_qx_device
