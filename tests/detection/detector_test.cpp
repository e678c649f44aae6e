// The detector: frequency estimate, history, match test and the scan of the tone table.
#include "detection/detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "detection/tone_table.h"
#include "support/tones.h"

namespace halvane {
namespace {

using History = std::array<double, kHistoryLength>;
using test_support::sine;

double bin_hz(int bin) { return bin * 11025.0 / 2048; }

// A history whose last entries are `tail` (the rest filled with `fill`).
History history_ending(const std::vector<double>& tail, double fill = 0) {
  History h;
  h.fill(fill);
  std::copy(tail.begin(), tail.end(), h.end() - static_cast<long>(tail.size()));
  return h;
}

ToneSet long_tone(const std::string& description, double hz, int entries, double tol = 0.02) {
  ToneSet r;
  r.description = description;
  r.toneType = "longTone";
  r.longTone = hz;
  r.toneTolerance = tol;
  r.toneArray.assign(entries, hz);
  return r;
}

TEST(DetectorEstimate, PeakBinsOnTheReportedScale) {
  Detector d;
  EXPECT_NEAR(d.estimate(sine(bin_hz(46)), 0), 247.39, 0.005);
  EXPECT_NEAR(d.estimate(sine(bin_hz(650)), 0), 3495.73, 0.005);
  EXPECT_NEAR(d.estimate(sine(1000), 0), 1000.317, 0.0005);
  EXPECT_NEAR(d.estimate(sine(1000), 0.01), 1000.317 * 1.01, 0.001);
  // Outside the band: a tone in bin 30 or bin 800 cannot win; the strongest in-band leakage does.
  double low = d.estimate(sine(bin_hz(30)), 0);
  EXPECT_GE(low, 247.39 - 0.01);
  EXPECT_LE(low, 3495.73 + 0.01);
}

// The calibration advice: a tone read off is read as expected once the advised offset is in
// effect, whatever offset was in effect while it was read.
TEST(DetectorEstimate, CalibratedOffsetMakesTheToneReadAsExpected) {
  EXPECT_NEAR(calibrated_tone_offset(1000, 1010, 0), -0.00990099, 1e-8);
  Detector d;
  const std::vector<int16_t> tone = sine(1010);
  for (double current : {0.0, 0.0125, -0.05}) {
    const double reported = d.estimate(tone, current);
    const double advised = calibrated_tone_offset(1000, reported, current);
    EXPECT_NEAR(d.estimate(tone, advised), 1000, 1e-9) << "offset in effect " << current;
  }
}

TEST(DetectorEstimate, EqualMaximaLowestBinWins) {
  // A single impulse at sample 0 has a flat spectrum: every bin is equally large.
  std::vector<int16_t> impulse(2048, 0);
  impulse[0] = 10000;
  Detector d;
  EXPECT_DOUBLE_EQ(d.estimate(impulse, 0), 11025.0 / 2 * 46 / 1025);
}

TEST(DetectorEstimate, ZeroFrequencyFallsBackToTheSecondSmallestBin) {
  Detector d;
  // With the band limit, bins 0 and 1 are the two smallest (zero) bins in a stable order.
  const double fallback = 11025.0 / 2 * 1 / 1025;
  EXPECT_DOUBLE_EQ(d.estimate(sine(1000), -1), fallback);
  EXPECT_DOUBLE_EQ(d.estimate(std::vector<int16_t>(2048, 0), 0), fallback);
}

TEST(DetectorEstimate, BlocksOfAnotherLengthAreCutOrPadded) {
  Detector d;
  std::vector<int16_t> longer = sine(1000, 8000, 4096);
  EXPECT_DOUBLE_EQ(d.estimate(longer, 0), d.estimate(sine(1000), 0));
  EXPECT_NEAR(d.estimate(sine(1000, 8000, 1500), 0), 1000, 10);
  EXPECT_DOUBLE_EQ(d.estimate({}, 0), 11025.0 / 2 * 1 / 1025);
}

TEST(MatchTest, AbSetOneSecondEachNoGap) {
  std::vector<double> tones(5, 1000);
  tones.insert(tones.end(), 5, 1500);

  EXPECT_TRUE(Detector::matches(
      tones, history_ending({981, 1019, 1000.3, 990, 1010, 1471, 1529, 1500, 1500, 1500}), 0.02));
  // Bounds are strict: 980 and 1530 are exactly 2 % off.
  EXPECT_FALSE(Detector::matches(
      tones, history_ending({980, 1000, 1000, 1000, 1000, 1500, 1500, 1500, 1500, 1500}), 0.02));
  EXPECT_FALSE(Detector::matches(
      tones, history_ending({1000, 1000, 1000, 1000, 1000, 1500, 1500, 1500, 1500, 1530}), 0.02));
  // A quiet block at a tone position fails; so does the history one block too early.
  EXPECT_FALSE(Detector::matches(
      tones, history_ending({1000, 1000, -99999, 1000, 1000, 1500, 1500, 1500, 1500, 1500}), 0.02));
  EXPECT_FALSE(Detector::matches(
      tones, history_ending({1000, 1000, 1000, 1000, 1000, 1500, 1500, 1500, 1500}), 0.02));
}

TEST(MatchTest, GapPositionsAcceptQuietAndAnyToneButNotStartupZeros) {
  std::vector<double> tones(5, 1000);
  tones.insert(tones.end(), 2, 0.001);
  tones.insert(tones.end(), 5, 1500);
  auto with_gap = [](double g1, double g2) {
    return history_ending({1000, 1000, 1000, 1000, 1000, g1, g2, 1500, 1500, 1500, 1500, 1500});
  };
  EXPECT_TRUE(Detector::matches(tones, with_gap(-99999, -99999), 0.02));
  EXPECT_TRUE(Detector::matches(tones, with_gap(1000, 2500), 0.02));
  EXPECT_TRUE(Detector::matches(tones, with_gap(247.39, -99999), 0.02));
  EXPECT_FALSE(Detector::matches(tones, with_gap(0, -99999), 0.02));
  EXPECT_FALSE(Detector::matches(tones, with_gap(100, 1500), 0.02));  // 100 Hz: d is 99999
}

TEST(MatchTest, PatternLengthLimits) {
  History full = history_ending({}, 800);
  EXPECT_TRUE(Detector::matches(std::vector<double>(40, 800), full, 0.02));
  EXPECT_FALSE(Detector::matches(std::vector<double>(41, 800), full, 0.02));
  EXPECT_FALSE(Detector::matches({}, full, 0.02));
}

class DetectorStep : public ::testing::Test {
 protected:
  std::string run(const std::vector<int16_t>& block, long long level, Detector::Result& result,
                  double offset = 0) {
    ::testing::internal::CaptureStdout();
    result = detector.step(block, level, 100, offset, table, 1734273123.5);
    return ::testing::internal::GetCapturedStdout();
  }

  Detector detector;
  ToneTable table;
};

TEST_F(DetectorStep, LevelAtThresholdIsQuiet) {
  Detector::Result r;
  EXPECT_EQ(run(sine(1000), 100, r), "");
  EXPECT_FALSE(r.above_threshold);
  EXPECT_EQ(detector.history().back(), -99999);
  EXPECT_EQ(detector.history()[38], 0);
}

TEST_F(DetectorStep, AboveThresholdPrintsAndEntersHistory) {
  Detector::Result r;
  std::string out = run(sine(1000), 101, r);
  EXPECT_TRUE(r.above_threshold);
  EXPECT_NEAR(r.freq, 1000.317, 0.0005);
  EXPECT_EQ(out, format_decimal(r.freq) + " 101 1734273123.5\n");
  EXPECT_EQ(detector.history().back(), r.freq);
  detector.reset_history();
  EXPECT_EQ(detector.history().back(), 0);
}

TEST_F(DetectorStep, AbSetMatchesOnTheLastBlockOfItsPattern) {
  ToneSet ab;
  ab.description = "Engine 1";
  ab.toneType = "abTone";
  ab.toneArray.assign(5, 1000);
  ab.toneArray.insert(ab.toneArray.end(), 2, 0.001);
  ab.toneArray.insert(ab.toneArray.end(), 5, 1500);
  table.store(ab);

  Detector::Result r;
  for (int i = 0; i < 5; ++i) run(sine(1000), 500, r);
  run(sine(1000), 50, r);   // quiet gap block
  run(sine(2000), 500, r);  // any tone in the gap
  for (int i = 0; i < 4; ++i) {
    run(sine(1500), 500, r);
    EXPECT_TRUE(r.matches.empty()) << i;
  }
  std::string out = run(sine(1500), 500, r);
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].description, "Engine 1");
  EXPECT_NE(out.find("\nEngine 1 Tone Set Found\n"), std::string::npos) << out;

  // A quiet block never runs the match test, even when the pattern would still line up.
  ToneSet gap_end = long_tone("Gap end", 0.001, 1);
  table.store(gap_end);
  run(sine(1500), 10, r);
  EXPECT_TRUE(r.matches.empty());
}

TEST_F(DetectorStep, SeveralSetsMatchOneBlockInTableOrderActiveOnly) {
  table.store(long_tone("Tanker 2", 1000, 5));
  table.store(long_tone("Brush 9", 1000, 4));
  table.store(long_tone("Quint 1", 1000, 3));
  table.set_active("Brush 9", false);
  table.store(long_tone("Rescue 5", 1000, 3));

  Detector::Result r;
  for (int i = 0; i < 4; ++i) run(sine(1000), 500, r);
  std::string out = run(sine(1000), 500, r);
  ASSERT_EQ(r.matches.size(), 3u);
  EXPECT_EQ(r.matches[0].description, "Tanker 2");
  EXPECT_EQ(r.matches[1].description, "Quint 1");
  EXPECT_EQ(r.matches[2].description, "Rescue 5");
  EXPECT_NE(out.find("Tanker 2 Tone Set Found\nQuint 1 Tone Set Found\nRescue 5 Tone Set Found\n"),
            std::string::npos)
      << out;
}

TEST(ToneTable, StoreKeepsPlaceAndActiveRemoveExceptDrops) {
  ToneTable t;
  EXPECT_FALSE(t.store(long_tone("A", 1000, 5)));
  EXPECT_FALSE(t.store(long_tone("B", 1100, 5)));
  EXPECT_FALSE(t.store(long_tone("C", 1200, 5)));
  EXPECT_TRUE(t.set_active("A", false));
  EXPECT_FALSE(t.set_active("Z", false));

  ToneSet a2 = long_tone("A", 2000, 5);
  a2.Active = true;  // the stored flag wins
  EXPECT_TRUE(t.store(a2));
  auto all = t.snapshot();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].description, "A");
  EXPECT_EQ(all[0].longTone, 2000);
  EXPECT_FALSE(all[0].Active);

  ToneSet d = long_tone("D", 900, 5);
  d.Active = false;  // a new description starts active
  t.store(d);
  EXPECT_TRUE(t.get("D")->Active);
  EXPECT_FALSE(t.get("Q").has_value());

  EXPECT_EQ(t.remove_except({"A", "C"}), (std::vector<std::string>{"B", "D"}));
  all = t.snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].description, "A");
  EXPECT_EQ(all[1].description, "C");
  EXPECT_EQ(t.size(), 2u);
}

// Blocks read back to back reach the detector before a page's sequence pauses its set: a match
// within the set's pattern length of its last page is the same page.
TEST(RepeatGuard, AMatchWithinThePatternOfTheLastPageIsTheSamePage) {
  ToneSet engine;
  engine.description = "Engine";
  engine.toneArray.assign(8, 1000.0);
  ToneSet ladder;
  ladder.description = "Ladder";
  ladder.toneArray.assign(4, 800.0);
  struct Case {
    const ToneSet* set;
    uint64_t block;
    bool new_page;
  };
  const Case cases[] = {
      {&engine, 100, true},  {&engine, 101, false},  // the next block: the same page
      {&ladder, 101, true},                          // another set is a page of its own
      {&engine, 107, false}, {&engine, 108, true},   // the whole pattern again: a new page
      {&ladder, 104, false}, {&ladder, 105, true},
  };
  RepeatGuard guard;
  for (const Case& c : cases) {
    EXPECT_EQ(guard.new_page(*c.set, c.block), c.new_page)
        << c.set->description << " at block " << c.block;
  }
}

}  // namespace
}  // namespace halvane
