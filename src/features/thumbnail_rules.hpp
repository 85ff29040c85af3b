#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "screen.pb.h"

namespace features {

// A rectangle on a screen, in pixels from its top-left corner.
struct CropRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The centred rectangle of aspect 2.35 to 1 that is as wide or as high as a
// `width` by `height` screen allows, computed in single precision (so a
// 5120 by 1440 screen gives 3383, not 3384, pixels of width).
CropRect centred_crop(std::uint32_t width, std::uint32_t height);

// The request for 1 by 1 thumbnails of the centred crop of `screen`.
screen::ThumbnailRequest thumbnail_request(const screen::Screen& screen);

// The r, g, b of a 1 by 1 thumbnail's R, G, B, A bytes, each weighted by the
// alpha; nullopt unless `pixels` holds exactly four bytes.
std::optional<std::array<std::uint8_t, 3>> pixel_color(std::string_view pixels);

}  // namespace features
