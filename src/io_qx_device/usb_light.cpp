#include <utility>

#include "io_qx_device/codec.hpp"
#include "io_qx_device/qx_device.hpp"
#include "runtime/time.hpp"

namespace io_qx_device {

namespace {

constexpr std::uint8_t kScreenFrame = 0x0E;
constexpr std::uint8_t kMusicFrame = 0x0D;
// The music frame's levels begin at byte 8: byte 7 is the checksum's.
constexpr std::size_t kMusicLevelsAt = 8;

}  // namespace

runtime::Task<void> QxDevice::start_light_task(LightMode mode) const {
  co_await light_.start_light_task(mode, frames_of(*this));
}

runtime::Task<void> QxDevice::set_light_mode(LightMode mode) const {
  co_await light_.set_light_mode(mode, mode, frames_of(*this));
}

runtime::Task<std::vector<std::uint8_t>> QxDevice::lighting_frame(LightMode mode) const {
  std::vector<std::uint8_t> frame;
  if (mode == LightMode::Screen) {
    frame.push_back(kScreenFrame);
    // Once a frame: a free lock is taken without a coroutine of its own.
    auto colour = env_.screen_color->try_read();
    if (!colour) colour.emplace(co_await env_.screen_color->read());
    frame.insert(frame.end(), (*colour)->begin(), (*colour)->end());
    co_return frame;
  }
  frame.assign(kMusicLevelsAt, 0x00);
  frame[0] = kMusicFrame;
  std::vector<std::uint8_t> levels;
  {
    const auto guard = co_await env_.rhythm_data->read();
    levels = levels_to_bytes(*guard);
  }
  frame.insert(frame.end(), levels.begin(), levels.end());
  co_return frame;
}

runtime::Task<void> QxDevice::light_frames(QxDevice self, LightMode mode) {
  for (;;) {
    co_await runtime::sleep(self.env_.timings.frame_pause);
    auto frame = co_await self.lighting_frame(mode);
    // A failed frame changes nothing: the next pass sends the next one.
    (void)co_await self.send_frame(std::move(frame), 0, kChecksumByte7);
  }
}

}  // namespace io_qx_device
