#pragma once

#include <cstdint>
#include <vector>

namespace io_qx_device {

// Checksum modes of encode_frame.
inline constexpr std::uint8_t kChecksumByte7 = 0;
inline constexpr std::uint8_t kChecksumByte8 = 1;

// The command as a frame: a command of up to 8 bytes is zero-filled to 9
// bytes, a longer one keeps its length. Mode 0 puts the inverted 8-bit sum of
// bytes 0 to 6 into byte 7, mode 1 that of bytes 0 to 7 into byte 8, any other
// mode adds no checksum. Cannot fail.
std::vector<std::uint8_t> encode_frame(const std::vector<std::uint8_t>& command,
                                       std::uint8_t checksum_mode);

// One byte per music level: not a number or 0 and below give 0, 255 and above
// give 255, anything else its value truncated toward zero.
std::vector<std::uint8_t> levels_to_bytes(const std::vector<float>& levels);

// Two level bytes to a byte: the even one in the low four bits (unmasked), the
// odd one in the high four; an odd last byte is dropped.
std::vector<std::uint8_t> pack_levels(const std::vector<std::uint8_t>& bytes);

}  // namespace io_qx_device
