/*
 * Builds the receiver's command reports and lighting frames and decodes its replies, working from
 * the arguments alone. The two decoders check the length before indexing, so a short reply gives
 * zero records or no ID instead of a read past the end. Lighting comes as two separate reports,
 * header and frame, and choose_light picks whose mode is shown.
 */
#include "io_qx_device/dongle_wire.hpp"

#include <algorithm>
#include <utility>

#include "io_qx_device/codec.hpp"

namespace io_qx_device {

namespace {

constexpr std::uint8_t kStatusQuery = 0xF7;
constexpr std::uint8_t kSelectTarget = 0xF6;
constexpr std::uint8_t kFetch = 0xFC;
constexpr std::uint8_t kLightHeader = 0xFE;
constexpr std::uint8_t kScreenHeaderLength = 0x08;
constexpr std::uint8_t kScreenFrame = 0x0E;
constexpr std::uint8_t kMusicFrame = 0x0D;
constexpr std::size_t kStatusLength = 7;

std::uint8_t target_code(DongleTarget target) {
  switch (target) {
    case DongleTarget::Keyboard:
      return 0x0A;
    case DongleTarget::Mouse:
      return 0x05;
    case DongleTarget::Dongle:
      break;
  }
  return 0x0D;
}

}  // namespace

Bytes status_query_report() {
  return {kStatusQuery};
}

Bytes target_selection_report(DongleTarget target) {
  return {kSelectTarget, target_code(target)};
}

Bytes fetch_report() {
  return {kFetch};
}

SlotStatuses read_status(std::span<const std::uint8_t> reply) {
  if (reply.size() < kStatusLength) return {};
  const bool read_ready = reply[1] == 0x01;
  const bool send_ready = reply[6] == 0x01;
  // Online is inverted on the wire: 00 means online. For 00 01 05 07 00 01 01 the keyboard gets
  // value 5 and online, the mouse value 7 and offline, and both are read-ready and send-ready.
  return {
      SlotStatus{reply[2], read_ready, reply[4] == 0x00, send_ready},
      SlotStatus{reply[3], read_ready, reply[5] == 0x00, send_ready},
  };
}

std::optional<std::uint32_t> id_from_answer(std::span<const std::uint8_t> answer) {
  if (answer.size() < 5) return std::nullopt;
  // The casts come before the shifts because a byte promotes to signed int, where 0x80 or more
  // shifted by 24 doesn't fit. Bytes 8F 78 56 34 12 give 0x12345678.
  return static_cast<std::uint32_t>(answer[1]) | (static_cast<std::uint32_t>(answer[2]) << 8) |
         (static_cast<std::uint32_t>(answer[3]) << 16) |
         (static_cast<std::uint32_t>(answer[4]) << 24);
}

DongleLightFrame screen_light_frame(std::span<const std::uint8_t> colour) {
  Bytes frame(colour.size() + 1);
  frame[0] = kScreenFrame;
  std::ranges::copy(colour, frame.begin() + 1);
  return {{kLightHeader, kScreenHeaderLength}, std::move(frame)};
}

DongleLightFrame music_light_frame(const std::vector<float>& levels) {
  const auto packed = pack_levels(levels_to_bytes(levels));
  Bytes frame(packed.size() + 1);
  frame[0] = kMusicFrame;
  std::ranges::copy(packed, frame.begin() + 1);
  // The length counts the leading 0D and wraps at 256: 64 packed bytes give 0x41.
  const auto length = static_cast<std::uint8_t>(frame.size());
  return {{kLightHeader, length}, std::move(frame)};
}

std::optional<DongleLightChoice> choose_light(shared::LightMode keyboard, shared::LightMode mouse) {
  using shared::LightMode;
  if (keyboard != LightMode::Other) {
    return DongleLightChoice{keyboard == mouse ? DongleTarget::Dongle : DongleTarget::Keyboard,
                             keyboard};
  }
  if (mouse != LightMode::Other) return DongleLightChoice{DongleTarget::Mouse, mouse};
  return std::nullopt;
}

}  // namespace io_qx_device
