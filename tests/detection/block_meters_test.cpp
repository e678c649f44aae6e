// The measurements of the pages: a reference tone read finer than the FFT bins, a calibration
// from it that makes the same tone read as expected, and the squelch suggestion.
#include "detection/block_meters.h"

#include <gtest/gtest.h>

#include <optional>

#include "detection/detector.h"
#include "support/tones.h"

namespace halvane {
namespace {

using test_support::tone;

// Feeds `seconds` of a tone at `hz` (0: silence) through the detector into the meters.
void play(BlockMeters& meters, double hz, double seconds, double offset, long long squelch = 300) {
  Detector detector;
  const auto samples = tone(hz, seconds, 11025, hz > 0 ? 8000 : 0);
  // Only whole blocks are played: 3.5 s are 38587 samples, which give 18 blocks, and the rest is
  // dropped.
  for (std::size_t at = 0; at + 2048 <= samples.size(); at += 2048) {
    std::vector<int16_t> block(samples.begin() + static_cast<long>(at),
                               samples.begin() + static_cast<long>(at + 2048));
    // Silence therefore has level 150, which is under the default squelch of 300, so it is metered
    // without a frequency estimate.
    const long long level = test_support::peak(block) + 150;  // a little noise on the channel
    const bool above = level > squelch;
    if (above) detector.estimate(block, offset);
    // The spectrum belongs to the last estimated block, so a quiet block passes 0 instead of an
    // old peak.
    meters.block(level, above, above ? detector.spectrum().refined_peak() : 0);
  }
}

TEST(BlockMeters, CalibrationMakesTheReferenceToneReadAsExpected) {
  for (double current : {0.0, 0.0125, -0.03}) {
    BlockMeters meters;
    std::optional<ToneReading> first, second;
    // The callback runs inside play once 3 s have been metered; the 3.5 s of audio leave some
    // blocks to spare.
    meters.measure_tone(3, [&](const ToneReading& r) { first = r; });
    play(meters, 1010, 3.5, current);
    ASSERT_TRUE(first);
    EXPECT_NEAR(first->hz, 1010 * (1 + current), 0.2);
    EXPECT_GE(first->steady, 15);
    // The offset in effect has to be taken out first: with -0.03 the tone reads 979.7, 979.7 /
    // 0.97 is 1010 again, and 1000 / 1010 - 1 advises about -0.0099 in all three rounds.
    const double advised = calibrated_tone_offset(1000, first->hz, current);
    meters.measure_tone(3, [&](const ToneReading& r) { second = r; });
    play(meters, 1010, 3.5, advised);
    ASSERT_TRUE(second);
    EXPECT_NEAR(second->hz, 1000, 0.2) << "offset in effect " << current;
  }
}

TEST(BlockMeters, NoSteadyToneReadsZeroAndLevelsSuggestASquelch) {
  BlockMeters meters;
  std::optional<ToneReading> reading;
  std::optional<LevelReading> levels;
  meters.measure_tone(2, [&](const ToneReading& r) { reading = r; });
  meters.measure_levels(2, [&](const LevelReading& r) { levels = r; });
  play(meters, 0, 2.5, 0);
  ASSERT_TRUE(reading && levels);
  EXPECT_EQ(reading->hz, 0);
  EXPECT_EQ(levels->peak, 150);
  EXPECT_EQ(levels->suggested, 180);
  // Two seconds are 22050 samples or 10.8 blocks, so the reading completes with the 11th.
  EXPECT_EQ(levels->blocks, 11);

  struct Case {
    long long peak, suggested;
  };
  // The values fit the larger of peak + 20 and peak * 1.2, rounded up to a ten: 7 gives 27 and
  // then 30, 1003 gives 1203.6 and then 1210.
  for (const Case c : std::vector<Case>{{0, 20}, {7, 30}, {150, 180}, {1000, 1200}, {1003, 1210}}) {
    EXPECT_EQ(suggested_squelch(c.peak), c.suggested) << c.peak;
  }
  EXPECT_THROW(meters.measure_levels(0.5, [](const LevelReading&) {}), std::invalid_argument);
  EXPECT_THROW(meters.measure_levels(61, [](const LevelReading&) {}), std::invalid_argument);
  // Nothing is played from here on, so no request completes and the places fill up. The finished
  // measurement and the two refused ones must not hold a place, or this loop would throw early.
  for (std::size_t i = 0; i < BlockMeters::kMaxRequests; ++i) {
    meters.measure_levels(1, [](const LevelReading&) {});
  }
  EXPECT_THROW(meters.measure_levels(1, [](const LevelReading&) {}), std::runtime_error);
}

}  // namespace
}  // namespace halvane
