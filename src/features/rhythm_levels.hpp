#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace features {

// How many levels the music-rhythm feature publishes; also the shortest
// spectrum item it can use.
inline constexpr std::size_t kPublishedLevels = 22;

// The clamped levels (0.0 to 6.0) of one spectrum item, in the item's order
// and at its length: normalised against 0.75 as full scale, scaled to 6.0 and
// smoothed against `previous`, the levels of the item before, when that holds
// exactly as many values. Single precision throughout.
std::vector<float> item_levels(std::span<const float> spectrum, std::span<const float> previous);

// The first 22 levels in published order (3, 4, 5, 0, 1, 2, then 6 to 21),
// or nullopt when there are fewer than 22.
std::optional<std::array<float, kPublishedLevels>> published_levels(std::span<const float> levels);

}  // namespace features
