#include <utility>

#include "io_qx_device/qx_dongle.hpp"
#include "runtime/time.hpp"

namespace io_qx_device {

runtime::Task<void> QxDongle::start_light_task(LightMode mode) const {
  co_await light_.start_light_task(mode, frames_of(*this));
}

runtime::Task<void> QxDongle::set_light_mode(LightMode mode) const {
  co_await light_.set_light_mode({mode, mode}, mode, frames_of(*this));
}

runtime::Task<DongleLightFrame> QxDongle::light_frame(LightMode mode) const {
  if (mode == LightMode::Screen) {
    const auto colour = co_await env_.screen_color->read();
    co_return screen_light_frame(*colour);
  }
  const auto levels = co_await env_.rhythm_data->read();
  co_return music_light_frame(*levels);
}

runtime::Task<void> QxDongle::light_frames(QxDongle self, LightMode mode) {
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
    co_await runtime::sleep(self.env_.timings.poll_pause);
  }
}

}  // namespace io_qx_device
