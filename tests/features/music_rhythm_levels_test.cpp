/*
 * Checks item_levels, which turns spectrum values into levels smoothed against the previous item,
 * and published_levels, which cuts and reorders them. A level aims at eight times the value, held
 * between 0 and 6, so 0.3 aims at 2.4. From a previous level less than 1 away it moves 0.7 of the
 * distance; from a change of 1 on another rule applies, which can carry it past the target. Most
 * results are compared bit for bit, so even reordering float operations in the tested code can
 * fail a test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "features/rhythm_levels.hpp"

namespace {

using features::item_levels;
using features::published_levels;

// Exact expectations were worked out independently, rounding every step of
// the rules to single precision; `shown` is the value to four decimals.
struct LevelCase {
  const char* what;
  float x;
  float previous;
  float level;
  double shown;
};

void expect_same_bits(float actual, float expected, const char* what) {
  // Comparing bits lets no rounding difference pass and also tells 0.0 from -0.0.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(actual), std::bit_cast<std::uint32_t>(expected))
      << what << ": " << actual << " instead of " << expected;
}

// Levels of one value smoothed against one previous level.
float smoothed_level(float x, float previous) {
  // One previous level for one value: with unequal lengths item_levels would not smooth at all.
  const std::vector<float> prev{previous};
  return item_levels(std::vector<float>{x}, prev).at(0);
}

TEST(RhythmLevels, WorkedExampleRowsAndBoundaries) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Small change: 0.3 aims at 2.4, and 2.0 + 0.7 * 0.4 = 2.28. A change of exactly 1 already falls
  // under the other rule: 0.375 aims at 3.0, and from 2.0 the level goes to 4.785, not to 2.7.
  const LevelCase cases[] = {
      {"small change", 0.3f, 2.0f, 0x1.23d70cp+1f, 2.28},
      {"rise to full scale", 0.75f, 4.0f, 6.0f, 6.0},
      {"rise from below the floor", 0.2f, 0.05f, 0x1.54fdf4p+1f, 2.664},
      {"fall to silence", 0.0f, 3.0f, 0.0f, 0.0},
      {"fall", 0.375f, 5.5f, 0x1.2bb1cep+1f, 2.3414},
      {"rise above full scale", 1.2f, 1.0f, 6.0f, 6.0},
      {"negative input", -0.1f, 0.0f, 0.0f, 0.0},
      {"no change", 0.15f, 1.2f, 0x1.333334p+0f, 1.2},
      {"change of exactly 1 rises", 0.375f, 2.0f, 0x1.323d70p+2f, 4.785},
      {"change of exactly 1 falls", 0.375f, 4.0f, 0x1.2d5810p+1f, 2.35425},
      {"previous 0 divides by the floor", 0.2f, 0.0f, 0x1.54fdf4p+1f, 2.664},
      {"large fall undershoots", 0.5f, 6.0f, 0x1.90e560p+1f, 3.132},
      {"fall from the top", 0.15f, 6.0f, 0x1.db0dd8p-1f, 0.9278},
      {"NaN is full scale", nan, 6.0f, 6.0f, 6.0},
      {"infinity is full scale", inf, 6.0f, 6.0f, 6.0},
      {"minus infinity is silence", -inf, 0.0f, 0.0f, 0.0},
  };
  for (const auto& c : cases) {
    const float level = smoothed_level(c.x, c.previous);
    expect_same_bits(level, c.level, c.what);
    // Half a unit of the fourth decimal, which ties the hexadecimal literal to its readable value.
    EXPECT_NEAR(level, c.shown, 5e-5) << c.what;
  }
}

TEST(RhythmLevels, WorkedExamplePublishesReorderedLevels) {
  std::vector<float> previous{2.0f, 4.0f, 0.05f, 3.0f, 5.5f, 1.0f, 0.0f};
  std::vector<float> x{0.3f, 0.75f, 0.2f, 0.0f, 0.375f, 1.2f, -0.1f};
  previous.resize(22, 1.2f);
  x.resize(22, 0.15f);
  const auto levels = item_levels(x, previous);
  ASSERT_EQ(levels.size(), 22u);
  const auto published = published_levels(levels);
  ASSERT_TRUE(published);
  // Levels 3 to 5 come first, then 0 to 2; from index 6 on the order is kept.
  const float expected_head[] = {0.0f, 0x1.2bb1cep+1f, 6.0f, 0x1.23d70cp+1f,
                                 6.0f, 0x1.54fdf4p+1f, 0.0f};
  for (std::size_t i = 0; i < 7; ++i) expect_same_bits((*published)[i], expected_head[i], "head");
  for (std::size_t i = 7; i < 22; ++i) expect_same_bits((*published)[i], 0x1.333334p+0f, "tail");
}

TEST(RhythmLevels, FirstItemIsNotSmoothed) {
  const auto levels = item_levels(std::vector<float>(22, 0.3f), {});
  EXPECT_THAT(levels, ::testing::Each(0x1.333334p+1f));
}

TEST(RhythmLevels, RepeatedItemsSettleAfterOvershootOrUndershoot) {
  struct Sequence {
    const char* what;
    float x;
    float start;
    std::vector<float> levels;
  };
  // From 0 the value 0.6 jumps to 5.64, past its target of 4.8. Each later item cuts the distance
  // to three tenths: 0.84 becomes 0.252, giving 5.052, then 4.8756.
  const Sequence sequences[] = {
      {"jump from silence",
       0.6f,
       0.0f,
       {0x1.68f5c2p+2f, 0x1.4353f8p+2f, 0x1.3809d6p+2f, 0x1.34a6ccp+2f, 0x1.33a2aep+2f,
        0x1.3354a6p+2f}},
      {"fall from the top",
       0.15f,
       6.0f,
       {0x1.db0dd8p-1f, 0x1.1e4c52p+0f, 0x1.2cedf0p+0f, 0x1.3151a0p+0f}},
  };
  for (const auto& s : sequences) {
    std::vector<float> previous{s.start};
    for (float expected : s.levels) {
      previous = item_levels(std::vector<float>{s.x}, previous);
      expect_same_bits(previous.at(0), expected, s.what);
    }
  }
}

TEST(RhythmLevels, ItemOfAnotherLengthIsNotSmoothed) {
  const std::vector<float> previous(22, 6.0f);
  EXPECT_THAT(item_levels(std::vector<float>(23, 0.0f), previous), ::testing::Each(0.0f));
  // 3.0 is plainly 8 * 0.375, so the previous 6.0 had no part in it.
  EXPECT_THAT(item_levels(std::vector<float>(21, 0.375f), previous), ::testing::Each(3.0f));
}

TEST(RhythmLevels, PublishesOnlyTheFirst22Reordered) {
  std::vector<float> x(30, 0.1875f);
  x[0] = x[1] = x[2] = 0.0f;
  x[3] = x[4] = x[5] = 0.375f;
  // Index 22 is the first beyond the published range, so its level of 6.0 must not show up in the
  // result.
  x[22] = 0.75f;
  const auto levels = item_levels(x, {});
  EXPECT_EQ(levels.size(), 30u);
  const auto published = published_levels(levels);
  ASSERT_TRUE(published);
  std::vector<float> expected{3.0f, 3.0f, 3.0f, 0.0f, 0.0f, 0.0f};
  expected.resize(22, 1.5f);
  EXPECT_THAT(*published, ::testing::ElementsAreArray(expected));
}

TEST(RhythmLevels, ShortItemsAreNotPublished) {
  // 21 values are one short of the 22 needed, so nothing is published rather than a padded list.
  EXPECT_FALSE(published_levels(item_levels(std::vector<float>(21, 0.5f), {})));
  EXPECT_FALSE(published_levels(item_levels({}, {})));
}

}  // namespace
