// The clips of the tones heard: cut out of a ring fed with blocks like the capture thread's,
// from a little before the first tone to the end, bounded, as a WAV file; the folder pruned
// by age, count and size.
#include "alerts/heard_clips.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "alerts/audio_files.h"
#include "support/scratch_dir.h"

namespace halvane {
namespace {

using test_support::ScratchDir;

constexpr int kFrames = 2048;
constexpr double kRate = 11025;
constexpr double kStart = 1'700'000'000.0;  // wall time of the first frame fed

// Feeds `ring` blocks of kFrames frames like the capture thread: each part is (Hz or 0 for
// silence, seconds); a stereo feed puts the tone on the right channel only.
void feed(BlockRing& ring, const std::vector<std::pair<double, double>>& parts, int channels = 1) {
  std::vector<double> hz;
  for (const auto& [f, seconds] : parts)
    hz.insert(hz.end(), static_cast<std::size_t>(seconds * kRate), f);
  for (std::size_t at = 0; at + kFrames <= hz.size(); at += kFrames) {
    std::vector<int16_t> block;
    for (std::size_t i = at; i < at + kFrames; ++i) {
      const auto s = static_cast<int16_t>(
          hz[i] > 0
              ? 12000 * std::sin(2 * std::numbers::pi * hz[i] * static_cast<double>(i) / kRate)
              : 0);
      if (channels == 2) block.push_back(0);
      block.push_back(s);
    }
    const double wall = kStart + static_cast<double>(at + kFrames) / kRate;
    ring.write(block.data(), block.size(), channels, wall - kStart, wall);
  }
}

Heard heard_at(double offset, std::vector<HeardTone> tones) {
  Heard heard;
  heard.time = kStart + offset;
  heard.tones = std::move(tones);
  return heard;
}

// Seconds from the clip's start to its first loud sample.
double first_sound(const std::vector<int16_t>& samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > 1000) return static_cast<double>(i) / kRate;
  }
  return -1;
}

TEST(HeardClips, PairIsCutFromBeforeItsFirstToneToJustAfterItsEnd) {
  BlockRing ring(BlockRing::blocks_for(60, kFrames), 2 * kFrames);
  feed(ring, {{0, 3.0}, {1200.3, 1.0}, {1530.7, 3.0}, {0, 3.0}});
  ScratchDir dir("heard-clips");
  HeardClips clips(dir.file("heard"));
  const std::string name = clips.save(ring, heard_at(3.0, {{1200.3, 1.0}, {1530.7, 3.0}}), "");
  ASSERT_TRUE(is_heard_clip_name(name)) << name;
  EXPECT_TRUE(clips.has(name));
  int rate = 0;
  const auto samples = read_wav_mono(dir.file("heard/" + name), &rate);
  EXPECT_EQ(rate, 11025);
  // 1 s before, 4 s of tones, 0.5 s after, widened at each end to the block that holds it.
  const double block = kFrames / kRate;
  EXPECT_NEAR(static_cast<double>(samples.size()) / kRate, 5.5 + block, block);
  EXPECT_GE(first_sound(samples), 1.0);
  EXPECT_LT(first_sound(samples), 1.0 + block);

  // The same sequence again names a second file rather than replacing the first.
  const std::string again = clips.save(ring, heard_at(3.0, {{1200.3, 1.0}, {1530.7, 3.0}}), "");
  EXPECT_NE(again, name);
  EXPECT_TRUE(clips.has(again));
}

TEST(HeardClips, LongToneIsBoundedAndTheDetectorsChannelIsKept) {
  BlockRing ring(BlockRing::blocks_for(60, kFrames), 4 * kFrames);
  feed(ring, {{0, 2.0}, {1800.0, 20.0}, {0, 1.0}}, 2);
  ScratchDir dir("heard-clips");
  HeardClips clips(dir.file("heard"));
  const Heard heard = heard_at(2.0, {{1800.0, 20.0}});
  int rate = 0;
  const auto right = read_wav_mono(dir.file("heard/" + clips.save(ring, heard, "right")), &rate);
  EXPECT_DOUBLE_EQ(static_cast<double>(right.size()) / kRate, HeardClips::kMaxSeconds);
  EXPECT_GE(first_sound(right), 1.0);
  EXPECT_LT(first_sound(right), 1.0 + kFrames / kRate);
  const auto left = read_wav_mono(dir.file("heard/" + clips.save(ring, heard, "left")), &rate);
  EXPECT_EQ(first_sound(left), -1);  // the tone is on the right only
}

TEST(HeardClips, NothingHeldGivesNoClip) {
  BlockRing ring(8, kFrames);
  ScratchDir dir("heard-clips");
  HeardClips clips(dir.file("heard"));
  EXPECT_EQ(clips.save(ring, heard_at(0, {{1800.0, 2.5}}), ""), "");
  feed(ring, {{1800.0, 1.0}});
  // A sequence whose audio the ring no longer holds has none.
  EXPECT_EQ(clips.save(ring, heard_at(-100, {{1800.0, 2.5}}), ""), "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("heard")));
}

TEST(HeardClips, PruneKeepsTheNewestWithinAgeCountAndSize) {
  ScratchDir dir("heard-clips");
  const std::string folder = dir.file("heard");
  std::filesystem::create_directories(folder);
  const double now = 1'800'000'000.0;
  // Ages in days, newest first; each file 1000 bytes.
  const std::vector<std::pair<std::string, double>> files{
      {"heard-a.wav", 0.1}, {"heard-b.wav", 1}, {"heard-c.wav", 2}, {"heard-d.wav", 40}};
  for (const auto& [name, days] : files) {
    const std::string path = folder + "/" + name;
    write_wav(path, std::vector<int16_t>(478, 1));  // 44 + 956 bytes
    const auto when = static_cast<time_t>(now - days * 86400);
    const utimbuf times{when, when};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  write_wav(folder + "/recording.wav", {});  // not a clip: left alone
  const auto left = [&] {
    std::vector<std::string> names;
    for (const auto& [name, days] : files) {
      if (std::filesystem::exists(folder + "/" + name)) names.push_back(name);
    }
    return names;
  };

  HeardClips::Limits limits;
  HeardClips(folder, limits).prune(now);
  EXPECT_EQ(left(), (std::vector<std::string>{"heard-a.wav", "heard-b.wav", "heard-c.wav"}));
  limits.max_bytes = 2500;
  HeardClips(folder, limits).prune(now);
  EXPECT_EQ(left(), (std::vector<std::string>{"heard-a.wav", "heard-b.wav"}));
  limits.max_files = 1;
  HeardClips(folder, limits).prune(now);
  EXPECT_EQ(left(), (std::vector<std::string>{"heard-a.wav"}));
  EXPECT_TRUE(std::filesystem::exists(folder + "/recording.wav"));
}

}  // namespace
}  // namespace halvane
