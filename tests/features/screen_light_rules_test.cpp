/*
 * Checks the pure calculations behind the screen light with tables of inputs and exact results:
 * the centred crop, the thumbnail request built from it, the float to integer conversion and the
 * colour of a pixel. Several expected values depend on single precision rounding followed by
 * truncation, so they differ by one from exact arithmetic.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "features/float_rules.hpp"
#include "features/thumbnail_rules.hpp"

namespace {

using features::centred_crop;
using features::pixel_color;
using features::thumbnail_request;
using features::to_u32;

TEST(ScreenCrop, CentredCropOfWorkedExampleAndBoundaries) {
  struct Case {
    std::uint32_t width, height;
    std::uint32_t x, y, crop_width, crop_height;
  };
  // Narrower screens keep their width: 2560 / 2.35 = 1089.36 gives height 1089, and y is (1440 -
  // 1089) / 2 = 175. From 2.35 upwards the height is kept and the width calculated. 2.35 as a
  // float is slightly too small, so 1440 * 2.35 comes to 3383.9998 and truncates to 3383. For the
  // same reason 235x100 loses a column, while the product for 2350x1000 rounds back to 2350. Zero
  // sizes must give an empty crop and not fail on the division.
  const Case cases[] = {
      {2560, 1440, 0, 175, 2560, 1089},
      {1920, 1080, 0, 131, 1920, 817},
      {5120, 1440, 868, 0, 3383, 1440},  // not 3384
      {3440, 1440, 28, 0, 3383, 1440},
      {3840, 1600, 40, 0, 3759, 1600},  // not 3760
      {2350, 1000, 0, 0, 2350, 1000},   // exactly 2.35: second branch
      {235, 100, 0, 0, 234, 100},
      {1080, 1920, 0, 730, 1080, 459},
      {0, 0, 0, 0, 0, 0},
      {0, 1080, 0, 540, 0, 0},
      {1920, 0, 960, 0, 0, 0},
      {UINT32_MAX, 1, 2147483646, 0, 2, 1},
      {1, UINT32_MAX, 0, 2147483647, 1, 0},
  };
  for (const auto& c : cases) {
    const auto crop = centred_crop(c.width, c.height);
    EXPECT_EQ(crop.x, c.x) << c.width << "x" << c.height;
    EXPECT_EQ(crop.y, c.y) << c.width << "x" << c.height;
    EXPECT_EQ(crop.width, c.crop_width) << c.width << "x" << c.height;
    EXPECT_EQ(crop.height, c.crop_height) << c.width << "x" << c.height;
  }
}

TEST(ScreenCrop, RequestOfWorkedExampleEncodesTo15Bytes) {
  screen::Screen first;
  first.set_id(1);
  first.set_width(2560);
  first.set_height(1440);
  const std::string encoded = thumbnail_request(first).SerializeAsString();
  // Crop x is zero for this screen and therefore takes no bytes.
  EXPECT_EQ(encoded,
            std::string("\x08\x01\x18\xAF\x01\x20\x80\x14\x28\xC1\x08\x30\x01\x38\x01", 15));
}

TEST(ScreenCrop, RequestOfScreenZeroLeavesZeroFieldsOut) {
  screen::Screen none;
  const std::string encoded = thumbnail_request(none).SerializeAsString();
  // Only the thumbnail size of one by one is left, since id and crop are all zero.
  EXPECT_EQ(encoded, std::string("\x30\x01\x38\x01", 4));
}

TEST(FloatToU32, SaturatesInsteadOfOverflowing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    std::uint32_t expected;
  };
  // Converting a float outside the target range is undefined in C++, so the edges are pinned.
  // 4294967040 is the largest float below 2^32, and 2^32 itself is the first value that has to
  // saturate. NaN becomes 0.
  const Case cases[] = {
      {nan, 0},
      {-1.0f, 0},
      {-inf, 0},
      {-0.5f, 0},
      {0.99f, 0},
      {3383.9998f, 3383},
      {4294967040.0f, 4294967040u},
      {4294967296.0f, UINT32_MAX},
      {inf, UINT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(to_u32(c.x), c.expected) << c.x;
}

TEST(PixelColor, WeightsByAlphaAndTruncates) {
  struct Case {
    std::uint8_t r, g, b, a;
    std::uint8_t expected_r, expected_g, expected_b;
  };
  // A channel is multiplied by alpha / 255 and cut off: 200 * 128 / 255 = 100.39 gives 100, and
  // 100 * 254 / 255 = 99.6 gives 99, not 100. The 255 at alpha 254 must stay 254 despite float
  // rounding.
  const Case cases[] = {
      {200, 100, 50, 128, 100, 50, 25},   {255, 128, 0, 255, 255, 128, 0},
      {10, 20, 30, 0, 0, 0, 0},           {255, 255, 255, 1, 1, 1, 1},
      {100, 200, 255, 254, 99, 199, 254},
  };
  for (const auto& c : cases) {
    const std::string pixels{static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b),
                             static_cast<char>(c.a)};
    const auto color = pixel_color(pixels);
    ASSERT_TRUE(color);
    EXPECT_EQ((*color)[0], c.expected_r);
    EXPECT_EQ((*color)[1], c.expected_g);
    EXPECT_EQ((*color)[2], c.expected_b);
  }
}

TEST(PixelColor, OnlyFourBytesMakeAColor) {
  // Eight bytes would be two whole pixels and are still refused.
  for (std::size_t size : {0u, 3u, 5u, 8u})
    EXPECT_FALSE(pixel_color(std::string(size, '\x80'))) << size;
}

}  // namespace
