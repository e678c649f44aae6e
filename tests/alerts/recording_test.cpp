// The alert recording against a scripted duplex stream and a clock that moves with each read.
//
// Chunks carry a tag in their first sample (-(read index + 1), below any level the tests use)
// and a level in all the others, so the WAV file shows which reads it kept and the levels drive
// the squelch and release decisions.
#include "alerts/recording.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alerts/audio_files.h"
#include "alerts/registry.h"
#include "audio/audio.h"
#include "base/format.h"
#include "base/wait.h"
#include "detection/tone_table.h"
#include "settings/settings.h"
#include "support/fake_clock.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test_support::FakeClock;
using test_support::lines_of;
using test_support::ScratchDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr long long kThreshold = 1000;
constexpr int kLoud = 2000;

// What happened to a fake stream; shared with the test because the recording owns the stream.
struct StreamLog {
  std::mutex lock;
  int reads = 0;
  std::vector<std::string> calls;  // "read", "write", "stop", "start" in order
  std::vector<std::vector<int16_t>> reads_returned;
  std::vector<std::vector<int16_t>> writes;
  bool closed = false;

  int read_count() {
    std::lock_guard<std::mutex> hold(lock);
    return reads;
  }
  bool is_closed() {
    std::lock_guard<std::mutex> hold(lock);
    return closed;
  }
};

// Serves chunk number i (counted over the stream's life) from `script`, which may throw.
using Script = std::function<std::vector<int16_t>(int index)>;

class FakeStream final : public DuplexStream {
 public:
  FakeStream(int channels, Script script, std::shared_ptr<StreamLog> log, FakeClock* clock,
             double seconds_per_read)
      : channels_(channels),
        script_(std::move(script)),
        log_(std::move(log)),
        clock_(clock),
        seconds_per_read_(seconds_per_read) {}
  ~FakeStream() override {
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->closed = true;
  }
  std::vector<int16_t> read(int frames) override {
    EXPECT_EQ(frames, kFramesPerChunk);
    int index;
    {
      std::lock_guard<std::mutex> hold(log_->lock);
      index = log_->reads++;
      log_->calls.push_back("read");
    }
    std::vector<int16_t> chunk = script_(index);
    EXPECT_EQ(chunk.size(), static_cast<std::size_t>(frames * channels_));
    if (clock_ != nullptr) clock_->advance(seconds_per_read_);
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->reads_returned.push_back(chunk);
    return chunk;
  }
  void write(const std::vector<int16_t>& samples) override {
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->calls.push_back("write");
    log_->writes.push_back(samples);
  }
  void stop() override {
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->calls.push_back("stop");
  }
  void start() override {
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->calls.push_back("start");
  }
  int channels() const override { return channels_; }

 private:
  int channels_;
  Script script_;
  std::shared_ptr<StreamLog> log_;
  FakeClock* clock_;
  double seconds_per_read_;
};

// One mono chunk: every sample at `level`, the first one carrying the tag of read `index`.
std::vector<int16_t> chunk(int level, int index) {
  std::vector<int16_t> samples(kFramesPerChunk, static_cast<int16_t>(level));
  if (level >= 0) samples[0] = static_cast<int16_t>(-(index + 1));
  return samples;
}

// The read indices that the WAV samples came from, one per chunk.
std::vector<int> kept_reads(const std::vector<int16_t>& samples) {
  std::vector<int> reads;
  for (std::size_t at = 0; at < samples.size(); at += kFramesPerChunk) {
    reads.push_back(-samples[at] - 1);
  }
  return reads;
}

std::vector<int> range(int first, int count) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i) values.push_back(first + i);
  return values;
}

// True when lines starting with each of `prefixes` appear in this order.
::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& prefixes) {
  std::size_t at = 0;
  for (const std::string& prefix : prefixes) {
    while (at < lines.size() && lines[at].rfind(prefix, 0) != 0) ++at;
    if (at == lines.size()) return ::testing::AssertionFailure() << "missing: " << prefix;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

ToneSet record_of(const std::string& description, double record_seconds, double release_time) {
  ToneSet record;
  record.description = description;
  record.recordSeconds = record_seconds;
  record.releaseTime = release_time;
  return record;
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_channel("mono");
    release_playback_token();
  }
  void TearDown() override { release_playback_token(); }

  void use_channel(const std::string& channel) {
    Settings settings;
    settings.audio_threshold = kThreshold;
    settings.audio_channel = channel;
    publish_settings(settings);
  }

  // Registers `record` as the owner of a new group and makes its recording on a fake stream.
  std::unique_ptr<AlertRecording> make(const ToneSet& record, Script script, int channels = 1,
                                       double alert_time = 990.0, FakeClock* clock = nullptr) {
    tones.store(record);
    AlertEntry own{record.description, alert_time, std::nullopt};
    AlertGroup copy;
    EXPECT_TRUE(registry.join_or_create(own, copy));
    if (clock == nullptr) clock = &fake_clock;
    auto recording = std::make_unique<AlertRecording>(registry, tones, *clock, record, alert_time,
                                                      wav_path, own, copy);
    recording->open(std::make_unique<FakeStream>(channels, std::move(script), log, clock,
                                                 kFramesPerChunk / 11025.0));
    return recording;
  }

  std::vector<int16_t> wav_samples() {
    int rate = 0;
    std::vector<int16_t> samples = read_wav_mono(wav_path, &rate);
    EXPECT_EQ(rate, 11025);
    return samples;
  }

  ScratchDir dir{"halvane-rec"};
  std::string wav_path = (dir.path() / "Station_1_2024_01_01_00_00_00.wav").string();
  FakeClock fake_clock{1000.0};
  ToneTable tones;
  AlertRegistry registry{tones, fake_clock};
  std::shared_ptr<StreamLog> log = std::make_shared<StreamLog>();
};

TEST(ChunksFor, CutsTowardsZero) {
  EXPECT_EQ(chunks_for(0), 0);
  EXPECT_EQ(chunks_for(0.2), 2);
  EXPECT_EQ(chunks_for(15), 161);
  EXPECT_EQ(chunks_for(30), 322);
  EXPECT_EQ(chunks_for(120), 1291);
}

TEST(PlaybackToken, TakenWhenEmptyOrOwnAndReleasedWhole) {
  release_playback_token();
  EXPECT_TRUE(take_playback_token("A"));
  EXPECT_TRUE(take_playback_token("A"));
  EXPECT_FALSE(take_playback_token("B"));
  EXPECT_EQ(playback_token(), "A");
  release_playback_token();
  EXPECT_EQ(playback_token(), "");
  EXPECT_TRUE(take_playback_token("B"));
  release_playback_token();
}

TEST_F(RecordingTest, FifteenSecondsKeeps161ChunksThenReleaseAndClosesTheGroup) {
  // Reads 0-1 end the wait, 2-162 are the main recording, then quiet release blocks.
  auto recording =
      make(record_of("Station 1", 15, 0.4), [](int i) { return chunk(i <= 162 ? kLoud : 0, i); });
  ::testing::internal::CaptureStdout();
  recording->capture();
  const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStdout());

  std::vector<int> expected = range(2, 161);
  for (int i : range(163, 4)) expected.push_back(i);  // two release blocks of two chunks
  EXPECT_EQ(kept_reads(wav_samples()), expected);
  EXPECT_EQ(log->read_count(), 167);
  EXPECT_TRUE(log->is_closed());
  EXPECT_THAT(log->writes, IsEmpty());  // no live playback without playbackDuringRecord
  EXPECT_EQ(playback_token(), "");
  EXPECT_TRUE(in_order(
      lines, {"waiting for audio Station 1 ", "threshold value: 1000", "threshold exceeded",
              "recording audio Station 1 ", "iterations: 161", "Waiting for Silence Station 1 ",
              "Done recording Station 1 ", wav_path, "done writing WAV Station 1 "}));

  // The recording loop has ended: a page 5 s later opens a group of its own instead of joining
  // one whose owner would never deliver it.
  AlertGroup late_copy;
  EXPECT_TRUE(registry.join_or_create({"Station 2", 995.0, std::nullopt}, late_copy));
  EXPECT_EQ(recording->group_copy().size(), 1u);
}

TEST_F(RecordingTest, GrowsOnDiskAndAStopKeepsWhatWasRecordedSoFar) {
  // Reads 0-1 end the wait, the main recording starts at read 2. By read 40 (38 chunks, 3.5 s)
  // the copy on disk is a valid WAV holding at least the first 2 seconds; the stop comes with
  // read 50, whose chunk is the last one kept.
  const std::string growing = growing_wav_path(wav_path);
  EXPECT_EQ(growing, (dir.path() / "Station_1_2024_01_01_00_00_00.partial.wav").string());
  std::size_t on_disk_at_40 = 0;
  auto recording = make(record_of("Station 1", 15, 0.4), [&](int i) {
    if (i == 40) on_disk_at_40 = read_wav_mono(growing, nullptr).size();
    if (i == 50) request_stop();
    return chunk(kLoud, i);
  });
  recording->capture();
  reset_stop_for_tests();

  EXPECT_GE(on_disk_at_40, 2u * 11025);
  EXPECT_LE(on_disk_at_40, 38u * kFramesPerChunk);
  EXPECT_TRUE(recording->cut_short());
  EXPECT_EQ(kept_reads(wav_samples()), range(2, 49));
  EXPECT_FALSE(fs::exists(growing));  // the WAV file is written: the copy is gone
  EXPECT_TRUE(log->is_closed());
}

TEST_F(RecordingTest, ZeroLengthAndZeroReleaseWritesAnEmptyWavAndClosesTheGroup) {
  auto recording = make(record_of("Station 1", 0, 0), [](int i) { return chunk(kLoud, i); });
  recording->capture();
  ASSERT_TRUE(fs::exists(wav_path));
  EXPECT_THAT(wav_samples(), IsEmpty());
  EXPECT_EQ(log->read_count(), 2);  // the waiting block only
  AlertGroup late_copy;
  EXPECT_TRUE(registry.join_or_create({"Station 2", 995.0, std::nullopt}, late_copy));
}

struct WaitCase {
  const char* name;
  std::vector<int> levels;  // per chunk while waiting; later chunks are quiet
  int first_main_read;
  bool exceeded;
};

TEST_F(RecordingTest, WaitEndsOnTheFirstBlockAboveTheThreshold) {
  const std::vector<WaitCase> cases = {
      {"first block", {1001, 0}, 2, true},
      {"equal is not above", {1000, 1000, 1000, 0, 0, 1001}, 6, true},
      {"the block's second chunk counts", {0, 1001}, 2, true},
      {"a large negative swing is not above", {-30000, -30000, 1001}, 4, true},
      {"never: 50 blocks", {1000}, 100, false},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<StreamLog>();
    std::error_code ignored;
    fs::remove(wav_path, ignored);
    const std::vector<int> levels = c.levels;
    auto recording = make(record_of(c.name, 0.2, 0), [levels](int i) {
      if (i < static_cast<int>(levels.size())) return chunk(levels[i], i);
      return chunk(levels.size() == 1 ? levels[0] : 0, i);
    });
    ::testing::internal::CaptureStdout();
    recording->capture();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(kept_reads(wav_samples()), range(c.first_main_read, 2));
    EXPECT_EQ(out.find("threshold exceeded") != std::string::npos, c.exceeded);
  }
}

struct ReleaseCase {
  const char* name;
  double release_time;
  std::vector<std::pair<int, int>> blocks;  // levels of each block's two chunks; then quiet
  int expected_blocks;
};

// Every sample of the chunk at `level` (no tag), so negative levels are the largest value.
std::vector<int16_t> flat(int level) {
  return std::vector<int16_t>(kFramesPerChunk, static_cast<int16_t>(level));
}

TEST_F(RecordingTest, ReleaseNeedsConsecutiveQuietBlocksJudgedByMagnitude) {
  const std::vector<ReleaseCase> cases = {
      {"quiet at once", 0.4, {}, 2},
      {"release time 0 reads nothing", 0, {{5000, 5000}}, 0},
      {"1.5 s needs 8 quiet blocks", 1.5, {}, 8},
      {"999 is quiet", 0.4, {{0, 999}}, 2},
      {"equal to the threshold is not quiet", 0.4, {{0, 1000}}, 3},
      {"negative largest judged by magnitude", 0.4, {{0, -2000}}, 3},
      {"negative largest at the threshold", 0.4, {{0, -1000}}, 3},
      {"small negative largest is quiet", 0.4, {{0, -5}}, 2},
      {"only the block's last chunk is judged", 0.4, {{5000, 0}}, 2},
      {"a loud block restarts the count", 0.4, {{0, 0}, {0, 5000}}, 4},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<StreamLog>();
    const auto blocks = c.blocks;
    // Reads 0-1 wait, 2-3 main, release from read 4.
    auto recording = make(record_of(c.name, 0.2, c.release_time), [blocks](int i) {
      if (i < 4) return chunk(kLoud, i);
      const std::size_t block = static_cast<std::size_t>(i - 4) / 2;
      if (block >= blocks.size()) return flat(0);
      return flat(i % 2 == 0 ? blocks[block].first : blocks[block].second);
    });
    recording->capture();
    EXPECT_EQ(log->read_count(), 4 + 2 * c.expected_blocks);
    EXPECT_EQ(wav_samples().size(), static_cast<std::size_t>(2 + 2 * c.expected_blocks) * 1024);
  }
}

TEST_F(RecordingTest, ReleaseStopsAfter300Blocks) {
  auto recording = make(record_of("Station 1", 0, 15), [](int i) { return chunk(kLoud, i); });
  recording->capture();
  EXPECT_EQ(log->read_count(), 2 + 600);
  EXPECT_EQ(kept_reads(wav_samples()), range(2, 600));
}

struct JoinCase {
  const char* name;
  int join_at;            // main chunk index at which the page joins
  double joined_seconds;  // recordSeconds of the joining tone set
  int kept;               // main chunks kept after the restart
  double final_length;
  bool lengthened;
};

TEST_F(RecordingTest, AJoinRestartsTheRecordingWithTheLongerLength) {
  // The owner records 1 s (10 chunks); release 0.2 s takes one quiet block.
  const std::vector<JoinCase> cases = {
      {"longer join", 4, 3, 31, 3, true},
      {"shorter join keeps the length", 4, 0.5, 9, 1, false},
      {"join on the last chunk", 9, 1, 9, 1, false},
      {"join on the first chunk", 0, 2, 20, 2, true},
  };
  double alert_time = 1000;
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    alert_time += 1000;  // a group of its own for each case
    log = std::make_shared<StreamLog>();
    tones.store(record_of("Joiner", c.joined_seconds, 0));
    const int join_read = 2 + c.join_at;
    const int last_main_read = join_read + c.kept;
    bool joined = false;
    auto recording = make(
        record_of("Owner", 1, 0.2),
        [&, join_read, last_main_read](int i) {
          if (i == join_read) {
            AlertGroup copy;
            joined = !registry.join_or_create({"Joiner", alert_time + 5, std::nullopt}, copy);
          }
          return chunk(i <= last_main_read ? kLoud : 0, i);
        },
        1, alert_time);
    ::testing::internal::CaptureStdout();
    recording->capture();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(joined);

    std::vector<int> expected = range(join_read + 1, c.kept);
    expected.push_back(last_main_read + 1);
    expected.push_back(last_main_read + 2);
    EXPECT_EQ(kept_reads(wav_samples()), expected);
    EXPECT_EQ(recording->record_length(), c.final_length);
    ASSERT_EQ(recording->group_copy().size(), 2u);
    EXPECT_EQ(recording->group_copy()[1].description, "Joiner");
    EXPECT_THAT(out, HasSubstr("resetting iterations!"));
    const std::string longer = "increasing recording length to  " +
                               format_decimal(c.joined_seconds) + "  for stacked page\n";
    EXPECT_EQ(out.find(longer) != std::string::npos, c.lengthened);
  }
}

struct ChannelCase {
  const char* channel;
  int left_base, right_base;  // samples are base + read index
  int first_main_read;
  int expected_base;
};

TEST_F(RecordingTest, StereoStreamKeepsTheSelectedChannel) {
  const std::vector<ChannelCase> cases = {
      {"left", 2000, 0, 2, 2000},
      {"right", 0, 2000, 2, 2000},
      // The wait looks at the selected channel only: a loud left does not end it for "right".
      {"right", 2000, 0, 100, 0},
  };
  for (const ChannelCase& c : cases) {
    SCOPED_TRACE(c.channel);
    use_channel(c.channel);
    log = std::make_shared<StreamLog>();
    const int left = c.left_base, right = c.right_base;
    auto recording = make(
        record_of("Station 1", 0.3, 0),
        [left, right](int i) {
          std::vector<int16_t> samples(2 * kFramesPerChunk);
          for (int f = 0; f < kFramesPerChunk; ++f) {
            samples[2 * f] = static_cast<int16_t>(left + i);
            samples[2 * f + 1] = static_cast<int16_t>(right + i);
          }
          return samples;
        },
        2);
    recording->capture();
    std::vector<int16_t> expected;
    for (int i : range(c.first_main_read, 3)) {
      expected.insert(expected.end(), kFramesPerChunk, static_cast<int16_t>(c.expected_base + i));
    }
    EXPECT_EQ(wav_samples(), expected);
  }
}

// Interleaved stereo chunk: left samples are 2000 + read index, right ones 3000 + read index.
std::vector<int16_t> stereo_chunk(int index) {
  std::vector<int16_t> samples(2 * kFramesPerChunk);
  for (int f = 0; f < kFramesPerChunk; ++f) {
    samples[2 * f] = static_cast<int16_t>(2000 + index);
    samples[2 * f + 1] = static_cast<int16_t>(3000 + index);
  }
  return samples;
}

struct SwitchCase {
  const char* name;
  int channels;
  const char* at_open;
  const char* later;  // audio_channel from the main recording's second chunk on
  int expected_base;  // 2000 left, 3000 right, -1 all samples of a mono stream
};

TEST_F(RecordingTest, AChannelSettingChangedWhileRecordingIsReadWhenItFitsTheStream) {
  const std::vector<SwitchCase> cases = {
      {"left to right on stereo", 2, "left", "right", 3000},
      // A value that no longer fits the stream's layout would garble the audio.
      {"right to mono on stereo", 2, "right", "mono", 3000},
      {"mono to left on mono", 1, "mono", "left", -1},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    use_channel(c.at_open);
    log = std::make_shared<StreamLog>();
    const std::string later = c.later;
    const int channels = c.channels;
    auto recording = make(
        record_of("Station 1", 0.3, 0),
        [this, later, channels](int i) {
          if (i == 3) use_channel(later);
          return channels == 2 ? stereo_chunk(i) : chunk(kLoud, i);
        },
        channels);
    recording->capture();
    const std::vector<int16_t> samples = wav_samples();
    if (c.expected_base < 0) {
      EXPECT_EQ(kept_reads(samples), range(2, 3));
    } else {
      std::vector<int16_t> expected;
      for (int i : range(2, 3)) {
        expected.insert(expected.end(), kFramesPerChunk, static_cast<int16_t>(c.expected_base + i));
      }
      EXPECT_EQ(samples, expected);
    }
  }
}

class FakeAudio final : public AudioSystem {
 public:
  std::vector<AudioDeviceInfo> devices() override { return {}; }
  std::unique_ptr<CaptureStream> open_capture(int, int, int, int) override {
    throw AudioError(-1, "not here");
  }
  std::unique_ptr<DuplexStream> open_duplex(int input, int output, int channels,
                                            int frames) override {
    opened = {input, output, channels, frames};
    if (fail) throw AudioError(-9985, "Device unavailable");
    return std::make_unique<FakeStream>(
        channels, [](int i) { return chunk(0, i); }, std::make_shared<StreamLog>(), nullptr, 0);
  }
  std::vector<int> opened;
  bool fail = false;
};

TEST_F(RecordingTest, OpensADuplexStreamWithChannelsByTheSetting) {
  for (const auto& [channel, channels] :
       std::vector<std::pair<std::string, int>>{{"left", 2}, {"right", 2}, {"mono", 1}, {"", 1}}) {
    SCOPED_TRACE(channel);
    use_channel(channel);
    FakeAudio audio;
    AlertRecording recording(registry, tones, fake_clock, record_of("S", 7, 0), 990, wav_path,
                             {"S", 990, std::nullopt}, {});
    recording.open(audio, 3, 5);
    EXPECT_EQ(audio.opened, (std::vector<int>{3, 5, channels, 1024}));
    EXPECT_EQ(recording.record_length(), 7);
  }
  FakeAudio busy;
  busy.fail = true;
  AlertRecording recording(registry, tones, fake_clock, record_of("S", 7, 0), 990, wav_path,
                           {"S", 990, std::nullopt}, {});
  EXPECT_THROW(recording.open(busy, 0, 0), AudioError);
}

struct DelayCase {
  double delay;
  int reads;
};

TEST_F(RecordingTest, RecordDelayStopsStartsAndDropsBlocksUntilTheDelayHasPassed) {
  // Each read moves the clock 0.25 s, so a block is exactly 0.5 s.
  const std::vector<DelayCase> cases = {{0, 0}, {1.0, 4}, {1.2, 6}};
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(c.delay);
    FakeClock clock(1000.0);
    auto delay_log = std::make_shared<StreamLog>();
    ToneSet record = record_of("Station 1", 5, 0);
    record.recordDelay = c.delay;
    AlertRecording recording(registry, tones, clock, record, 990.0, wav_path,
                             {"Station 1", 990.0, std::nullopt}, {});
    recording.open(std::make_unique<FakeStream>(
        1, [](int i) { return chunk(0, i); }, delay_log, &clock, 0.25));
    ::testing::internal::CaptureStdout();
    recording.record_delay();
    const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(delay_log->read_count(), c.reads);
    ASSERT_GE(delay_log->calls.size(), 2u);
    EXPECT_EQ(delay_log->calls[0], "stop");
    EXPECT_EQ(delay_log->calls[1], "start");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "delay timer Station 1 " + display_time(1000.0));
    EXPECT_EQ(lines[1], format_decimal(c.delay));
    EXPECT_EQ(lines[2], format_decimal(c.delay - 10.0));
    EXPECT_EQ(lines[3], "1000.0");
    EXPECT_EQ(lines[4], "990.0");
    EXPECT_EQ(lines[5], "delay done Station 1 " + display_time(1000.0 + 0.25 * c.reads));
    EXPECT_FALSE(delay_log->is_closed());
  }
}

TEST_F(RecordingTest, OnlyTheTokenHolderPlaysWhileTwoRecord) {
  // A takes the token on its first main chunk and is held at its sixth; B records meanwhile.
  std::promise<void> a_holds, b_done;
  std::shared_future<void> b_finished = b_done.get_future().share();
  ToneSet a_record = record_of("Station A", 1, 0.2);
  a_record.playbackDuringRecord = 1;
  FakeClock a_clock(1000.0);
  auto a = make(
      a_record,
      [&a_holds, b_finished](int i) {
        if (i == 7) {
          a_holds.set_value();
          b_finished.wait();
        }
        return chunk(i < 12 ? kLoud : 0, i);
      },
      1, 990.0, &a_clock);
  auto a_log = log;
  bool a_failed = false;
  std::thread a_thread([&a, &a_failed] {
    try {
      a->capture();
    } catch (const std::exception&) {
      a_failed = true;
    }
  });
  a_holds.get_future().wait();
  EXPECT_EQ(playback_token(), "Station A");

  ToneSet b_record = record_of("Station B", 1, 0.2);
  b_record.playbackDuringRecord = 1;
  log = std::make_shared<StreamLog>();
  wav_path = (dir.path() / "b.wav").string();
  FakeClock b_clock(1100.0);
  auto b = make(
      b_record, [](int i) { return chunk(i < 12 ? kLoud : 0, i); }, 1, 1090.0, &b_clock);
  b->capture();
  b_done.set_value();
  a_thread.join();
  EXPECT_FALSE(a_failed);

  // B played none of its main chunks while A held the token. The end of B's main recording
  // sets the token back to empty, whoever holds it, so B then plays its release block.
  {
    std::lock_guard<std::mutex> hold(log->lock);
    ASSERT_EQ(log->writes.size(), 2u);
    EXPECT_EQ(log->writes[0], log->reads_returned[12]);
    EXPECT_EQ(log->writes[1], log->reads_returned[13]);
  }
  EXPECT_EQ(wav_samples().size(), 12u * 1024);  // B recorded all the same
  // A played every main and release chunk as it read it: reads 2-11 and 12-13.
  std::lock_guard<std::mutex> hold(a_log->lock);
  ASSERT_EQ(a_log->writes.size(), 12u);
  for (std::size_t w = 0; w < a_log->writes.size(); ++w) {
    EXPECT_EQ(a_log->writes[w], a_log->reads_returned[w + 2]);
  }
  EXPECT_EQ(playback_token(), "");
}

struct FailureCase {
  const char* name;
  bool in_delay;
  int failing_read;  // -1: none
  bool bad_wav_path;
};

TEST_F(RecordingTest, AFailureClosesTheStreamLeavesNoWavAndFreesTheToken) {
  // Reads 0-1 wait, 2-11 main (1 s), release from 12.
  const std::vector<FailureCase> cases = {
      {"record delay", true, 0, false},    {"waiting", false, 1, false},
      {"main recording", false, 5, false}, {"release", false, 13, false},
      {"WAV write", false, -1, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<StreamLog>();
    ToneSet record = record_of("Station 1", 1, 0.4);
    record.playbackDuringRecord = 1;
    record.recordDelay = 1;
    const std::string path = c.bad_wav_path ? (dir.path() / "gone" / "x.wav").string() : wav_path;
    const int failing = c.failing_read;
    tones.store(record);
    AlertRecording recording(registry, tones, fake_clock, record, 990.0, path,
                             {"Station 1", 990.0, std::nullopt}, {});
    recording.open(std::make_unique<FakeStream>(
        1,
        [failing](int i) {
          if (i == failing) throw AudioError(-9999, "Unanticipated host error");
          return chunk(i < 12 ? kLoud : 0, i);
        },
        log, &fake_clock, 0.1));
    if (c.in_delay) {
      EXPECT_THROW(recording.record_delay(), AudioError);
    } else if (c.bad_wav_path) {
      EXPECT_THROW(recording.capture(), std::runtime_error);
    } else {
      EXPECT_THROW(recording.capture(), AudioError);
    }
    EXPECT_TRUE(log->is_closed());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(growing_wav_path(path)));  // nothing half-written is left
    EXPECT_EQ(playback_token(), "");
  }
}

}  // namespace
}  // namespace halvane
