#include "features/thumbnail_rules.hpp"

#include "features/float_rules.hpp"

// Built with -ffp-contract=off, like the rhythm levels: the single-precision
// results must not depend on the compiler fusing operations.

namespace features {

namespace {

constexpr float kAspectRatio = 2.35f;
constexpr float kAlphaScale = 255.0f;
constexpr std::uint32_t kThumbnailSize = 1;

}  // namespace

CropRect centred_crop(std::uint32_t width, std::uint32_t height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  CropRect crop;
  // A NaN ratio (a 0 by 0 screen) fails the test and takes the second branch.
  if (w / h < kAspectRatio) {
    crop.width = width;
    crop.height = to_u32(w / kAspectRatio);
  } else {
    crop.height = height;
    crop.width = to_u32(h * kAspectRatio);
  }
  crop.x = (width - crop.width) >> 1;
  crop.y = (height - crop.height) >> 1;
  return crop;
}

screen::ThumbnailRequest thumbnail_request(const screen::Screen& screen) {
  const CropRect crop = centred_crop(screen.width(), screen.height());
  screen::ThumbnailRequest request;
  request.set_screen_id(screen.id());
  request.set_crop_x(static_cast<std::int32_t>(crop.x));
  request.set_crop_y(static_cast<std::int32_t>(crop.y));
  request.set_crop_width(crop.width);
  request.set_crop_height(crop.height);
  request.set_thumbnail_width(kThumbnailSize);
  request.set_thumbnail_height(kThumbnailSize);
  return request;
}

std::optional<std::array<std::uint8_t, 3>> pixel_color(std::string_view pixels) {
  if (pixels.size() != 4) return std::nullopt;
  const auto byte = [&](std::size_t i) {
    return static_cast<float>(static_cast<std::uint8_t>(pixels[i]));
  };
  const float alpha = byte(3) / kAlphaScale;
  std::array<std::uint8_t, 3> color{};
  for (std::size_t i = 0; i < color.size(); ++i)
    color[i] = static_cast<std::uint8_t>(to_u32(byte(i) * alpha));
  return color;
}

}  // namespace features
