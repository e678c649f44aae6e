// The tone finder behind the detector: unknown sequences found once with their frequencies and
// lengths, known ones left alone, near misses named, and speech with noise not taken for tones.
#include "detection/tone_finder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "detection/detector.h"
#include "detection/tone_table.h"
#include "support/matches_pattern.h"

namespace halvane {
namespace {

constexpr int kRate = 11025;
// Blocks whose peak is not above this level count as quiet for the detector.
constexpr long long kSquelch = 300;

// A stretch of audio: (Hz or 0 for silence, seconds) pieces, phase-continuous within a piece.
std::vector<double> pieces(const std::vector<std::pair<double, double>>& parts,
                           double amplitude = 8000) {
  std::vector<double> out;
  for (const auto& [hz, seconds] : parts) {
    const auto n = static_cast<std::size_t>(std::lround(seconds * kRate));
    for (std::size_t i = 0; i < n; ++i) {
      // The index restarts with each piece, so every tone begins at phase zero and the wave may
      // jump where two tones meet.
      out.push_back(hz > 0 ? amplitude * std::sin(2 * std::numbers::pi * hz * i / kRate) : 0.0);
    }
  }
  return out;
}

ToneSet ab_set(const std::string& description, double a, double b, double a_len = 1.0,
               double b_len = 1.0, double tolerance = 0.02) {
  ToneSet s;
  s.description = description;
  s.toneType = "abTone";
  s.Atone = a;
  s.Btone = b;
  s.AtoneLength = a_len;
  s.BtoneLength = b_len;
  s.toneTolerance = tolerance;
  // The pattern is built from the set itself, so this must come after the frequencies and lengths
  // are filled in.
  s.toneArray = build_tone_array(s);
  return s;
}

ToneSet long_set(const std::string& description, double hz, double seconds) {
  ToneSet s;
  s.description = description;
  s.toneType = "longTone";
  s.longTone = hz;
  s.longToneLength = seconds;
  // The tolerance is left at the ToneSet default here.
  s.toneArray = build_tone_array(s);
  return s;
}

// Runs the detector and the finder over `audio` (cut into blocks of 2048 from `skip` samples
// of silence on) and returns what the finder reported.
std::vector<Heard> find(const std::vector<double>& audio, const ToneTable& table,
                        std::size_t skip = 0, double tone_offset = 0) {
  // Both start fresh in each call, so no history or pending tone carries over from one case to the
  // next.
  Detector detector;
  ToneFinder finder;
  std::vector<Heard> found;
  std::vector<double> padded(skip, 0.0);
  padded.insert(padded.end(), audio.begin(), audio.end());
  padded.resize(padded.size() + 4 * 11025, 0.0);  // quiet after it: pending tones are told
  ::testing::internal::CaptureStdout();
  std::vector<int16_t> block(2048);
  // A last partial block is dropped; it holds only padding, since the 44100 samples of added
  // silence are longer than a block.
  for (std::size_t at = 0; at + 2048 <= padded.size(); at += 2048) {
    long long level = 0;
    for (std::size_t i = 0; i < 2048; ++i) {
      // Clamping comes before the narrowing cast because amplified speech can exceed the 16-bit
      // range.
      block[i] = static_cast<int16_t>(std::clamp(std::lround(padded[at + i]), -32768L, 32767L));
      level = std::max<long long>(level, std::llabs(block[i]));
    }
    // This is the time at which the block starts; one block lasts 2048 / 11025, about 0.186 s.
    const double now = 1734273123.0 + static_cast<double>(at) / kRate;
    // The detector goes first: the finder takes its result and the spectrum it holds after the
    // same block.
    auto result = detector.step(block, level, kSquelch, tone_offset, table, now);
    if (auto heard = finder.step(result, detector.spectrum(), now, table)) found.push_back(*heard);
  }
  // googletest allows one stdout capture at a time, so this call must be reached before find runs
  // again; an early return above it would break the next call.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  for (const Heard& h : found) EXPECT_NE(printed.find(h.line + "\n"), std::string::npos) << h.line;
  return found;
}

// The expected outcome of one case; with empty tones, nearest and why are not looked at.
struct Expected {
  std::vector<HeardTone> tones;  // empty: nothing reported
  std::string nearest, why;      // why: a regular expression
};

TEST(ToneFinder, SequencesAtEveryBlockAlignment) {
  ToneTable table;
  // A has to last 2.0 s, B the default 1.0 s, both within 2 %. The B tone of 1115.6 Hz below is 3
  // % above 1083.1, so it misses the set but is still close enough to name it.
  table.store(ab_set("Engine 5", 853.2, 1083.1, 2.0));
  table.store(long_set("Siren", 2200, 3.0));
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> audio;
    Expected expected;
  };
  // An A tone 30 % short of 1.0 s can still touch the 5 blocks the detector needs, and is then
  // rightly detected; 30 % short of 2.0 s it never is.
  const std::vector<Case> cases = {
      {"unknown QC2 pair",
       {{0, 0.5}, {1200.3, 1.0}, {1530.7, 3.0}},
       {{{1200.3, 1.0}, {1530.7, 3.0}}, "", ""}},
      {"unknown pair with a gap",
       {{0, 0.5}, {700, 0.6}, {0, 0.3}, {950, 0.6}},
       {{{700, 0.6}, {950, 0.6}}, "", ""}},
      {"unknown long tone", {{0, 0.5}, {1800, 2.5}}, {{{1800, 2.5}}, "", ""}},
      {"a lone tone too short for a long tone", {{0, 0.5}, {1800, 1.5}}, {}},
      {"tones too short for a pair", {{0, 0.5}, {700, 0.25}, {950, 0.25}}, {}},
      {"a known page", {{0, 0.5}, {853.2, 2.0}, {1083.1, 1.0}}, {}},
      {"a known long tone", {{0, 0.5}, {2200, 3.5}}, {}},
      {"a page whose A tone is 30 % short",
       {{0, 0.5}, {853.2, 1.4}, {1083.1, 1.0}},
       {{{853.2, 1.4}, {1083.1, 1.0}}, "Engine 5", "A tone 1\\.[345] s, needs 2\\.0 s"}},
      {"a page whose B tone is 3 % off",
       {{0, 0.5}, {853.2, 2.0}, {1115.6, 1.0}},
       {{{853.2, 2.0}, {1115.6, 1.0}},
        "Engine 5",
        "B tone 111[0-9.]+ Hz, needs 1083\\.1 Hz ± 2 %"}},
      {"a long tone a third short of its set",
       {{0, 0.5}, {2200, 2.2}},
       {{{2200, 2.2}}, "Siren", "long tone 2\\.[123] s, needs 3\\.0 s"}},
  };
  for (const Case& c : cases) {
    // The shift moves the tones against the block grid. The leading 0.5 s are 5513 samples, so the
    // first tone starts 1417 samples into a block with skip 0, and 1928, 393 and 1069 samples in
    // with the others.
    for (std::size_t skip : {0, 511, 1024, 1700}) {
      SCOPED_TRACE(std::string(c.what) + ", blocks cut " + std::to_string(skip) + " samples in");
      const auto found = find(pieces(c.audio), table, skip);
      if (c.expected.tones.empty()) {
        EXPECT_TRUE(found.empty()) << found.front().line;
        continue;
      }
      // A sequence must be reported once, not again as it goes on. ASSERT also guards front(), and
      // the size check below guards the indexing.
      ASSERT_EQ(found.size(), 1u);
      const Heard& h = found.front();
      ASSERT_EQ(h.tones.size(), c.expected.tones.size()) << h.line;
      for (std::size_t i = 0; i < h.tones.size(); ++i) {
        // 0.2 % of 1200.3 Hz is 2.4 Hz, less than the 5.4 Hz between FFT bins, so the nearest bin
        // alone would not be accurate enough. The 0.15 s allowed for the length is likewise less
        // than one block.
        EXPECT_NEAR(h.tones[i].hz, c.expected.tones[i].hz, c.expected.tones[i].hz * 0.002)
            << h.line;
        EXPECT_NEAR(h.tones[i].seconds, c.expected.tones[i].seconds, 0.15) << h.line;
      }
      EXPECT_EQ(h.nearest, c.expected.nearest) << h.line;
      EXPECT_THAT(h.why, test_support::MatchesPattern(c.expected.why)) << h.line;
    }
  }
}

TEST(ToneFinder, LineFormat) {
  // Values are rounded to one decimal: 1530.66 Hz becomes 1530.7 and 2.96 s becomes 3.0.
  Heard pair{0, {{1200.34, 1.04}, {1530.66, 2.96}}, "Engine 5", "A tone 0.7 s, needs 1.0 s", "",
             ""};
  EXPECT_EQ(heard_line(pair),
            "tones heard with no tone set: A 1200.3 Hz 1.0 s, B 1530.7 Hz 3.0 s - nearest tone "
            "set Engine 5: A tone 0.7 s, needs 1.0 s");
  // With no nearest set the line ends after the tones, and a lone tone is called a long tone
  // instead of A.
  Heard single{0, {{1800.06, 2.46}}, "", "", "", ""};
  EXPECT_EQ(heard_line(single), "tones heard with no tone set: long tone 1800.1 Hz 2.5 s");
}

TEST(ToneFinder, NearMissLimits) {
  const ToneSet set = ab_set("Engine 5", 1000, 1500, 1.0, 1.0, 0.02);
  struct Case {
    std::vector<HeardTone> tones;
    bool near;
  };
  // With 2 % tolerance an A tone of 1000 Hz fits within 20 Hz and is a near miss up to 40 Hz off,
  // so 1039 is in and 1041 is out. For the length, 0.6 s of 1.0 s still counts and 0.4 s does not.
  const std::vector<Case> cases = {
      {{{1000, 1.0}, {1500, 1.0}}, false},  // fits: nothing to say
      {{{1039, 1.0}, {1500, 1.0}}, true},   // within twice the tolerance
      {{{1041, 1.0}, {1500, 1.0}}, false},  // beyond it
      {{{1000, 0.6}, {1500, 1.0}}, true},   // 40 % short
      {{{1000, 0.4}, {1500, 1.0}}, false},  // too short to be this set
      {{{1000, 1.0}}, false},               // one tone is no pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(near_miss(c.tones, set).has_value(), c.near)
        << c.tones.front().hz << " Hz " << c.tones.front().seconds << " s";
  }
}

// ---- speech and noise ----

// Speech from espeak-ng (22050 Hz) halved to the capture rate, or empty when it cannot run.
std::vector<double> speech(const std::string& voice, int speed, int pitch,
                           const std::string& text) {
  const std::string command = "espeak-ng --stdout -v " + voice + " -s " + std::to_string(speed) +
                              " -p " + std::to_string(pitch) + " \"" + text + "\" 2>/dev/null";
  // The pointer runs pclose on every return. popen starts a shell, so it succeeds even when
  // espeak-ng is absent; that case shows up as empty output.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::vector<char> wav;
  char chunk[65536];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) {
    wav.insert(wav.end(), chunk, chunk + n);
  }
  std::vector<double> out;
  // The first 44 bytes are taken as the WAV header and skipped; shorter output holds no audio.
  if (wav.size() < 44) return out;
  // Four bytes are two 16-bit samples, averaged into one, which turns 22050 samples a second into
  // 11025. An incomplete pair at the end is dropped.
  for (std::size_t i = 44; i + 3 < wav.size(); i += 4) {
    auto sample = [&](std::size_t at) {
      // The low byte comes first. Without the uint8_t casts a byte above 127 could be
      // sign-extended and overwrite the other half.
      return static_cast<int16_t>(static_cast<uint8_t>(wav[at]) |
                                  (static_cast<uint8_t>(wav[at + 1]) << 8));
    };
    out.push_back((sample(i) + sample(i + 2)) / 2.0);
  }
  return out;
}

// Ten minutes of dispatch-like speech in several voices, with pauses, under steady noise,
// always above the squelch: no more than two sequences may be reported.
TEST(ToneFinder, TenMinutesOfSpeechAndNoiseGiveAtMostTwoLines) {
  const std::vector<std::string> texts = {
      "Engine 5 respond to a fire alarm at 100 Main Street, cross street Elm.",
      "Medic 7, respond to 12 Oak Avenue for a fall, patient is conscious and breathing.",
      "All units, be advised the hydrant at Pine and Third is out of service.",
      "Ladder 2 and Rescue 1, motor vehicle accident with entrapment on Route 9 northbound.",
      "Dispatch to Chief 1, the structure fire on Water Street is under control.",
      "Attention all stations, this is a test of the county paging system, no response needed.",
      "Tanker 4 return to quarters. Brush 3, stand by at station two until further notice.",
      "Ambulance 12, priority one, chest pain, 4400 Lakeview Drive, apartment 2 B.",
  };
  const std::vector<std::string> voices = {"en-us",          "en-gb",    "en-us+f3",
                                           "en-gb-scotland", "en-us+m4", "en-gb-x-rp+f2"};
  // The fixed seed makes the noise the same on each run with the same standard library.
  std::mt19937 random(25);
  // The deviation is twice kSquelch, so among 2048 samples the peak practically always passes it,
  // in the pauses too.
  std::normal_distribution<double> noise(0.0, 600.0);
  std::vector<double> audio;
  const std::size_t wanted = 600 * kRate;
  for (std::size_t i = 0; audio.size() < wanted; ++i) {
    // Six voices and eight texts combine differently until i reaches 24; speed runs from 140 to
    // 199 and pitch from 30 to 79.
    auto words = speech(voices[i % voices.size()], 140 + static_cast<int>(i * 7 % 60),
                        30 + static_cast<int>(i * 13 % 50), texts[i % texts.size()]);
    if (words.empty()) GTEST_SKIP() << "espeak-ng is not available";
    double gain = 1.5 + static_cast<double>(i % 4);
    for (double s : words) audio.push_back(s * gain);
    // The pauses cycle through 0.5, 1.5 and 2.5 s.
    audio.insert(audio.end(), static_cast<std::size_t>(kRate * (0.5 + i % 3)), 0.0);
  }
  audio.resize(wanted);
  // Noise is added after the cut to exactly ten minutes, so it covers speech and pauses alike.
  for (double& s : audio) s += noise(random);

  ToneTable table;
  table.store(ab_set("Engine 5", 853.2, 1083.1));
  const auto found = find(audio, table);
  std::string lines;
  for (const Heard& h : found) lines += h.line + "\n";
  // The lines are printed even when the test passes, so a change in what is wrongly taken for
  // tones can be seen before the limit is exceeded.
  std::cout << found.size() << " line(s) in ten minutes of speech and noise\n" << lines;
  EXPECT_LE(found.size(), 2u);
}

}  // namespace
}  // namespace halvane
