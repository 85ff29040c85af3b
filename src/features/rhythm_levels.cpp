/*
 * Turns spectrum values into levels that can be published. item_levels does the arithmetic,
 * passing each value through scaled, then smoothed when usable history exists, then a final clamp;
 * published_levels only picks and reorders. No state is kept between calls, so the history used
 * for smoothing must be handed in by the caller.
 */
#include "features/rhythm_levels.hpp"

#include <cmath>

#include "features/float_rules.hpp"

// Built with -ffp-contract=off: every product and sum is rounded on its own,
// in the order written, so the published levels are exact to the bit.

namespace features {

namespace {

constexpr float kFullScale = 0.75f;
constexpr float kTopLevel = 6.0f;
constexpr float kSmallChange = 1.0f;
constexpr float kNewWeightSmall = 0.7f;
constexpr float kPreviousWeightSmall = 0.3f;
constexpr float kPreviousFloor = 0.1f;
constexpr float kRatioCap = 1.5f;
constexpr float kRiseBase = 1.8f;
constexpr float kRisePerRatio = 0.1f;
constexpr float kFallBase = 0.7f;
constexpr float kFallPerRatio = 0.03f;
constexpr float kNewWeightLarge = 0.3f;
constexpr float kTargetWeightLarge = 0.7f;

float clamp_level(float value) {
  return rule_max(rule_min(value, kTopLevel), 0.0f);
}

float scaled(float x) {
  const float normalised = rule_max(rule_min(x / kFullScale, 1.0f), 0.0f);
  return clamp_level(normalised * kTopLevel);
}

// Changes below 1.0 are blended 70 to 30 with the previous level, while larger ones overshoot in
// their own direction. Rising from 2 to 4 gives ratio 1, gain 1.9, target 7.6 clamped to 6, and
// 1.2 + 4.2 = 5.4. Falling from 4 to 2 gives ratio 0.5, gain 0.685, target 1.37 and about 1.56.
float smoothed(float level, float previous) {
  const float change = std::fabs(level - previous);
  if (change < kSmallChange) return level * kNewWeightSmall + previous * kPreviousWeightSmall;
  // The floor keeps the division finite when the previous level is 0.
  const float ratio = rule_min(change / rule_max(previous, kPreviousFloor), kRatioCap);
  const float gain = level > previous ? ratio * kRisePerRatio + kRiseBase
                                      : kFallBase - rule_max(ratio * kFallPerRatio, 0.0f);
  const float target = clamp_level(gain * level);
  return level * kNewWeightLarge + target * kTargetWeightLarge;
}

}  // namespace

std::vector<float> item_levels(std::span<const float> spectrum, std::span<const float> previous) {
  // A length mismatch turns smoothing off for the whole item, which also keeps previous[i] in
  // range.
  const bool smooth = !previous.empty() && previous.size() == spectrum.size();
  std::vector<float> levels;
  levels.reserve(spectrum.size());
  for (std::size_t i = 0; i < spectrum.size(); ++i) {
    const float level = scaled(spectrum[i]);
    levels.push_back(clamp_level(smooth ? smoothed(level, previous[i]) : level));
  }
  return levels;
}

std::optional<std::array<float, kPublishedLevels>> published_levels(std::span<const float> levels) {
  if (levels.size() < kPublishedLevels) return std::nullopt;
  std::array<float, kPublishedLevels> published{levels[3], levels[4], levels[5],
                                                levels[0], levels[1], levels[2]};
  for (std::size_t i = 6; i < kPublishedLevels; ++i) published[i] = levels[i];
  return published;
}

}  // namespace features
