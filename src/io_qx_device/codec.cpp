/*
 * Frames commands with a checksum and shrinks music levels to four bits each. Levels go through
 * levels_to_bytes first, which limits them to a byte, and then through pack_levels.
 */
#include "io_qx_device/codec.hpp"

#include <cmath>
#include <cstddef>

namespace io_qx_device {

namespace {

constexpr std::size_t kShortFrame = 9;

// The inverted 8-bit sum of frame[0] to frame[last].
std::uint8_t checksum(const std::vector<std::uint8_t>& frame, std::size_t last) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i <= last; ++i) sum = static_cast<std::uint8_t>(sum + frame[i]);
  return static_cast<std::uint8_t>(~sum);
}

}  // namespace

std::vector<std::uint8_t> encode_frame(const std::vector<std::uint8_t>& command,
                                       std::uint8_t checksum_mode) {
  std::vector<std::uint8_t> frame = command;
  // The padding must come first: it makes sure that bytes 7 and 8 exist. A checksum then replaces
  // any command byte already in its place.
  if (frame.size() < kShortFrame) frame.resize(kShortFrame, 0x00);
  if (checksum_mode == kChecksumByte7) frame[7] = checksum(frame, 6);
  if (checksum_mode == kChecksumByte8) frame[8] = checksum(frame, 7);
  return frame;
}

std::vector<std::uint8_t> levels_to_bytes(const std::vector<float>& levels) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(levels.size());
  for (const float level : levels) {
    // A NaN fails both comparisons, so it needs its own test to keep it from the cast, which is
    // undefined for it.
    if (std::isnan(level) || level <= 0.0F) {
      bytes.push_back(0);
    } else if (level >= 255.0F) {
      bytes.push_back(255);
    } else {
      bytes.push_back(static_cast<std::uint8_t>(level));
    }
  }
  return bytes;
}

std::vector<std::uint8_t> pack_levels(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> packed(bytes.size() / 2);
  for (std::size_t i = 0; i < packed.size(); ++i) {
    // An even level above 15 spills into the odd one's bits: 0x12 then 0x03 gives 0x32.
    packed[i] = static_cast<std::uint8_t>((bytes[2 * i + 1] << 4) | bytes[2 * i]);
  }
  return packed;
}

}  // namespace io_qx_device
