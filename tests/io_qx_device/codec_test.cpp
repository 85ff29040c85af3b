/*
 * Pins the helpers that turn commands and light levels into bytes. encode_frame pads a command to
 * at least nine bytes and, depending on the mode, writes a checksum into it; the level helpers
 * clamp floats to bytes and pack two of them into one. All are checked by return value alone,
 * without a device.
 */
#include "io_qx_device/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace io_qx_device {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each byte differs from its neighbours for the small sizes used here, so a shifted or overwritten
// position shows up.
Bytes count_from_one(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

// The levels start at byte 8, right behind the checksum place of mode 0, so the checksum
// overwrites none of them.
Bytes music_command(const Bytes& levels) {
  Bytes command{0x0D, 0, 0, 0, 0, 0, 0, 0};
  command.insert(command.end(), levels.begin(), levels.end());
  return command;
}

struct FrameCase {
  const char* name;
  Bytes command;
  std::uint8_t mode;
  Bytes frame;
};

// Mode 0 puts the checksum in byte 7, mode 1 in byte 8, and modes 2 and 255 add none. It is 0xFF
// minus the low byte of the sum of the bytes before it: 1 to 7 add up to 0x1C, giving 0xE3. A sum
// of 0x201 keeps only 0x01 and gives 0xFE. A command byte already in that place is replaced, and
// bytes behind it stay but are not summed.
TEST(EncodeFrame, GivesTheFramesOfTheProtocol) {
  const Bytes levels{0, 1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 6, 6, 6};
  Bytes music_frame{0x0D, 0, 0, 0, 0, 0, 0, 0xF2};
  music_frame.insert(music_frame.end(), levels.begin(), levels.end());
  const std::vector<FrameCase> cases{
      {"id query", {0x8F}, 0, {0x8F, 0, 0, 0, 0, 0, 0, 0x70, 0}},
      {"id query, mode 1", {0x8F}, 1, {0x8F, 0, 0, 0, 0, 0, 0, 0, 0x70}},
      {"id query, no checksum", {0x8F}, 2, {0x8F, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"id query, mode 255", {0x8F}, 255, {0x8F, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"light-mode query", {0x87}, 0, {0x87, 0, 0, 0, 0, 0, 0, 0x78, 0}},
      {"screen colour", {0x0E, 0x10, 0x20, 0x30}, 0, {0x0E, 0x10, 0x20, 0x30, 0, 0, 0, 0x91, 0}},
      {"screen, no colour yet", {0x0E}, 0, {0x0E, 0, 0, 0, 0, 0, 0, 0xF1, 0}},
      {"music, no levels yet", music_command({}), 0, {0x0D, 0, 0, 0, 0, 0, 0, 0xF2, 0}},
      {"music, 22 levels", music_command(levels), 0, music_frame},
      {"ten bytes, mode 0", count_from_one(10), 0, {1, 2, 3, 4, 5, 6, 7, 0xE3, 9, 10}},
      {"ten bytes, mode 1", count_from_one(10), 1, {1, 2, 3, 4, 5, 6, 7, 8, 0xDB, 10}},
      {"empty, mode 0", {}, 0, {0, 0, 0, 0, 0, 0, 0, 0xFF, 0}},
      {"empty, mode 1", {}, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF}},
      {"eight bytes, mode 0", count_from_one(8), 0, {1, 2, 3, 4, 5, 6, 7, 0xE3, 0}},
      {"nine bytes, mode 1", count_from_one(9), 1, {1, 2, 3, 4, 5, 6, 7, 8, 0xDB}},
      {"sum wraps", {0xFF, 0xFF, 0x03}, 0, {0xFF, 0xFF, 0x03, 0, 0, 0, 0, 0xFE, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoding a copy and comparing it afterwards shows that the caller's command is left
    // unchanged.
    const Bytes command = c.command;
    EXPECT_EQ(encode_frame(command, c.mode), c.frame);
    EXPECT_EQ(command, c.command);
  }
}

// Values are held to 0..255 and lose their fraction, so 254.9 gives 254, and NaN gives 0. The
// limits matter because converting an out-of-range float to an integer type is undefined in C++.
TEST(LevelsToBytes, ClampsAndTruncatesEveryLevel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(levels_to_bytes({-1.0F, 0.5F, 6.0F, 255.0F, 300.0F, nan}),
            (Bytes{0, 0, 6, 255, 255, 0}));
  EXPECT_EQ(levels_to_bytes({5.99F, -0.0F, 0.0F, inf, -inf, 254.9F, 1.0F}),
            (Bytes{5, 0, 0, 255, 0, 254, 1}));
  EXPECT_EQ(levels_to_bytes({}), Bytes{});
}

TEST(PackLevels, PutsTheEvenLevelLowAndTheOddLevelHigh) {
  EXPECT_EQ(pack_levels({0, 1, 2, 3, 4, 5, 6, 5, 4, 3, 2}), (Bytes{0x10, 0x32, 0x54, 0x56, 0x34}));
  // The low level is not masked: 0x12 combined with 0x34 shifted up, of which 0x40 fits the byte,
  // gives 0x52. Only levels up to 15 keep to their own half.
  EXPECT_EQ(pack_levels({0x12, 0x34}), Bytes{0x52});
  EXPECT_EQ(pack_levels({7}), Bytes{});
  EXPECT_EQ(pack_levels({}), Bytes{});
  EXPECT_EQ(pack_levels(Bytes(21, 6)).size(), 10U);
  EXPECT_EQ(pack_levels(Bytes(22, 6)), Bytes(11, 0x66));
}

}  // namespace
}  // namespace io_qx_device
