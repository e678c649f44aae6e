// The alert recording on the virtual audio device: a tone is played into the capture side while
// a real duplex stream records it, and the WAV file is checked for its length, format and tone.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "alerts/audio_files.h"
#include "alerts/recording.h"
#include "alerts/registry.h"
#include "audio/audio.h"
#include "base/clock.h"
#include "base/process.h"
#include "detection/tone_table.h"
#include "settings/settings.h"
#include "support/audio_sanitizer_options.h"
#include "support/scratch_dir.h"
#include "support/tones.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test_support::dominant_frequency;
using test_support::peak;
using test_support::ScratchDir;

const std::string kScripts = std::string(HALVANE_SOURCE_DIR) + "/scripts/audio/";
constexpr double kToneSeconds = 2.2;
constexpr double kRecordSeconds = 2;
constexpr double kReleaseTime = 0.4;  // two quiet release blocks

class RealRecordingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(system_launcher().run({kScripts + "start"}), 0) << "virtual audio did not start";
  }

  void SetUp() override { release_playback_token(); }

  // Index of the device the program records from: "pulse", else "default".
  static int device_index(AudioSystem& audio) {
    const std::vector<AudioDeviceInfo> devices = audio.devices();
    for (const char* wanted : {"pulse", "default"}) {
      for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].name == wanted) return static_cast<int>(i);
      }
    }
    return -1;
  }

  // Records while `tone` is fed and returns the WAV file's samples (rate checked).
  std::vector<int16_t> record_while_feeding(const std::string& channel, const std::string& tone,
                                            int playback) {
    Settings settings;
    settings.audio_threshold = 500;
    settings.audio_channel = channel;
    publish_settings(settings);

    std::shared_ptr<AudioSystem> audio = make_portaudio_system();
    const int device = device_index(*audio);
    EXPECT_GE(device, 0) << "no pulse or default device";
    if (device < 0) return {};

    ToneTable tones;
    AlertRegistry registry(tones, system_clock());
    ToneSet record;
    record.description = "Station 1";
    record.recordSeconds = kRecordSeconds;
    record.releaseTime = kReleaseTime;
    record.playbackDuringRecord = playback;
    tones.store(record);
    const double alert_time = system_clock().now();
    AlertEntry own{record.description, alert_time, std::nullopt};
    AlertGroup copy;
    EXPECT_TRUE(registry.join_or_create(own, copy));
    const std::string wav = (dir.path() / "Station_1.wav").string();
    AlertRecording recording(registry, tones, system_clock(), record, alert_time, wav, own, copy);
    recording.open(*audio, device, device);

    int feed_status = -1;
    std::thread feeder([&feed_status, tone] {
      feed_status = system_launcher().run({kScripts + "feed", "--wait-capture", "5", tone});
    });
    try {
      recording.record_delay();
      recording.capture();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "recording failed: " << e.what();
    }
    feeder.join();
    EXPECT_EQ(feed_status, 0);

    int rate = 0;
    std::vector<int16_t> samples = read_wav_mono(wav, &rate);
    EXPECT_EQ(rate, 11025);
    return samples;
  }

  ScratchDir dir{"halvane-rec-real"};
};

// Checks the length of a recording of kToneSeconds of tone: the main recording of
// chunks_for(kRecordSeconds) chunks, then whole release blocks: at least the two quiet ones,
// and a few loud ones for the end of the tone.
void expect_recording_length(const std::vector<int16_t>& samples) {
  ASSERT_EQ(samples.size() % kFramesPerChunk, 0u);
  const int chunks = static_cast<int>(samples.size() / kFramesPerChunk);
  const int release_chunks = chunks - chunks_for(kRecordSeconds);
  EXPECT_EQ(release_chunks % 2, 0) << chunks;
  EXPECT_GE(release_chunks, 4) << chunks;
  EXPECT_LE(release_chunks, 12) << chunks;
}

// The main recording's audio, past the first chunk (the tone may begin inside it).
std::vector<int16_t> main_part(const std::vector<int16_t>& samples) {
  const std::size_t from = kFramesPerChunk;
  const std::size_t to = std::min<std::size_t>(samples.size(), from + 8192);
  return std::vector<int16_t>(samples.begin() + from, samples.begin() + to);
}

std::string sox_tone(const fs::path& dir, const std::string& name, int channels,
                     const std::vector<std::string>& sines) {
  const std::string path = (dir / name).string();
  std::vector<std::string> argv = {"sox", "-D",    "-n",
                                   "-r",  "11025", "-b",
                                   "16",  "-c",    std::to_string(channels),
                                   path,  "synth", std::to_string(kToneSeconds)};
  for (const std::string& f : sines) {
    argv.push_back("sine");
    argv.push_back(f);
  }
  argv.push_back("vol");
  argv.push_back("0.5");
  EXPECT_EQ(system_launcher().run(argv), 0) << "sox failed";
  return path;
}

TEST_F(RealRecordingTest, RecordsTheFedToneForTheRecordLengthAndRelease) {
  const std::string tone = sox_tone(dir.path(), "mono.wav", 1, {"1000"});
  const std::vector<int16_t> samples = record_while_feeding("mono", tone, /*playback=*/1);
  ASSERT_FALSE(samples.empty());
  expect_recording_length(samples);
  const std::vector<int16_t> main = main_part(samples);
  EXPECT_NEAR(dominant_frequency(main), 1000, 5);
  EXPECT_GT(peak(main), 10000);
  // The recording ends on quiet release blocks.
  const std::vector<int16_t> tail(samples.end() - 2048, samples.end());
  EXPECT_LT(peak(tail), 500);
  EXPECT_EQ(playback_token(), "");
}

struct ChannelCase {
  std::string channel;
  double frequency;
};

void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.channel << " " << c.frequency; }

class RealChannelTest : public RealRecordingTest,
                        public ::testing::WithParamInterface<ChannelCase> {};

// A stereo feed with 800 Hz on the left and 1500 Hz on the right.
TEST_P(RealChannelTest, KeepsTheSelectedChannelOfAStereoFeed) {
  const std::string tone = sox_tone(dir.path(), "stereo.wav", 2, {"800", "1500"});
  const std::vector<int16_t> samples = record_while_feeding(GetParam().channel, tone, 0);
  ASSERT_FALSE(samples.empty());
  expect_recording_length(samples);
  EXPECT_NEAR(dominant_frequency(main_part(samples)), GetParam().frequency, 5);
}

INSTANTIATE_TEST_SUITE_P(LeftAndRight, RealChannelTest,
                         ::testing::Values(ChannelCase{"left", 800}, ChannelCase{"right", 1500}),
                         [](const auto& info) { return info.param.channel; });

}  // namespace
}  // namespace halvane
