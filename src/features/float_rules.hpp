#pragma once

#include <cmath>
#include <cstdint>

namespace features {

// The lighting rules' own min and max: the first operand wins only when the
// comparison holds, so a NaN first operand gives the second. std::min,
// std::max and fmin treat NaN differently, which changes the published values.
constexpr float rule_min(float a, float b) {
  return a < b ? a : b;
}
constexpr float rule_max(float a, float b) {
  return a > b ? a : b;
}

// The largest single-precision number below 2 to the power 32.
inline constexpr float kLargestBelowU32Range = 4294967040.0f;

// `x` truncated toward zero into an unsigned 32-bit integer, saturating: NaN
// and values below 0 give 0, values above the u32 range give its maximum.
constexpr std::uint32_t to_u32(float x) {
  if (std::isnan(x) || x < 0.0f) return 0;
  if (x > kLargestBelowU32Range) return UINT32_MAX;
  return static_cast<std::uint32_t>(x);
}

}  // namespace features
