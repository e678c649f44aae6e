// A recording made from the capture thread's ring on a device that, like a plain ALSA hw:
// device, refuses to be opened a second time: the recording's own stream cannot be opened,
// the one read through the ring gives a whole recording of consecutive capture blocks, with
// the pre-roll taken from the ring ahead of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "alerts/audio_files.h"
#include "alerts/recording.h"
#include "alerts/registry.h"
#include "audio/block_ring.h"
#include "audio/capture.h"
#include "audio/capture_thread.h"
#include "audio/ring_stream.h"
#include "base/clock.h"
#include "base/health.h"
#include "detection/tone_table.h"
#include "settings/settings.h"
#include "support/scratch_dir.h"

namespace halvane {
namespace {

constexpr int kFrames = 2048;
// Capture blocks come in periods of 600: the first 300 carry 2000 + block index, the rest 0.
constexpr int kPeriod = 600;
constexpr int kLoudBlocks = 300;

int block_value(int index) { return index % kPeriod < kLoudBlocks ? 2000 + index : 0; }

struct Device {
  std::atomic<int> open_streams{0};
  std::atomic<int> refused{0};
  std::atomic<int> blocks{0};
};

class OneStream final : public CaptureStream {
 public:
  explicit OneStream(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  ~OneStream() override { --device_->open_streams; }
  std::vector<int16_t> read(int frames) override {
    // Forty times faster than real time, still paced like a device.
    std::this_thread::sleep_for(std::chrono::microseconds(4600));
    const int index = device_->blocks++;
    return std::vector<int16_t>(static_cast<std::size_t>(frames),
                                static_cast<int16_t>(block_value(index)));
  }
  int channels() const override { return 1; }
  long overflows() const override { return 0; }

 private:
  std::shared_ptr<Device> device_;
};

// A device that takes one stream at a time; a second open fails as "Device unavailable".
class ExclusiveSystem final : public AudioSystem {
 public:
  explicit ExclusiveSystem(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  std::vector<AudioDeviceInfo> devices() override { return {{"hw:CARD=USB", 2, 2}}; }
  std::unique_ptr<CaptureStream> open_capture(int, int, int, int) override {
    take();
    return std::make_unique<OneStream>(device_);
  }
  std::unique_ptr<DuplexStream> open_duplex(int, int, int, int) override {
    take();
    throw AudioError(-1, "not reached");
  }

 private:
  void take() {
    if (device_->open_streams.fetch_add(1) > 0) {
      --device_->open_streams;
      ++device_->refused;
      throw AudioError(-9985, "Device unavailable");
    }
  }
  std::shared_ptr<Device> device_;
};

TEST(RecordingFromTheRing, SucceedsOnADeviceThatRefusesASecondOpen) {
  Settings settings;
  settings.audio_threshold = 1000;
  settings.audio_channel = "mono";
  publish_settings(settings);
  test_support::ScratchDir dir{"halvane-ring-rec"};

  auto device = std::make_shared<Device>();
  CaptureOptions options;
  options.make_system = [device] { return std::make_shared<ExclusiveSystem>(device); };
  options.environment = [] { return std::string("fixed"); };
  options.frames_per_block = kFrames;
  CaptureSource source(options);
  source.open(0, 0, 1);
  BlockRing ring(BlockRing::blocks_for(90, kFrames), kFrames);
  CaptureThread thread(source, ring, {});
  thread.start();

  ToneTable tones;
  AlertRegistry registry(tones, system_clock());
  // Without and with a pre-roll of 1 s (11025 frames, more than five capture blocks).
  for (int run = 0; run < 2; ++run) {
    const double preroll = run;
    SCOPED_TRACE(preroll);
    const std::string wav = (dir.path() / ("ring" + std::to_string(preroll) + ".wav")).string();
    ToneSet record;
    record.description = "Station " + std::to_string(preroll);
    record.recordSeconds = 1;  // 10 chunks of 1024 frames
    record.releaseTime = 0.4;  // two quiet blocks of two chunks
    record.prerollSeconds = preroll;
    tones.store(record);
    AlertEntry own{record.description, system_clock().now(), std::nullopt};
    AlertGroup copy;
    ASSERT_TRUE(registry.join_or_create(own, copy));

    // The recording's own stream, as it was opened before: the device refuses it.
    {
      AlertRecording direct(registry, tones, system_clock(), record, own.time, wav, own, copy);
      const int refused = device->refused.load();
      EXPECT_THROW(direct.open(*source.system(), 0, 0), AudioError);
      EXPECT_EQ(device->refused.load(), refused + 1);
    }

    // Early in a loud period, and far enough in for a whole pre-roll to be held before the
    // recording's first block.
    while (ring.head() < static_cast<uint64_t>(run * kPeriod + 10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    AlertRecording recording(registry, tones, system_clock(), record, own.time, wav, own, copy);
    const long long lost_before = health_counters().snapshot().ring_blocks_lost;
    recording.open(std::make_unique<RingStream>(ring, ring.head(), nullptr));
    recording.record_delay();
    recording.capture();
    EXPECT_EQ(health_counters().snapshot().ring_blocks_lost, lost_before);

    int rate = 0;
    const std::vector<int16_t> samples = read_wav_mono(wav, &rate);
    EXPECT_EQ(rate, 11025);
    const std::size_t head = preroll > 0 ? 11025 : 0;
    // Pre-roll, main recording of 10 chunks, release blocks of two chunks until two quiet ones.
    ASSERT_GE(samples.size(), head + 14 * 1024);
    EXPECT_EQ((samples.size() - head - 10 * 1024) % 2048, 0u);
    // Consecutive capture blocks, none skipped: every frame carries its block's value, and the
    // blocks follow one another from the pre-roll's first frame to the last quiet block.
    const std::size_t main_start = head;
    const int first = samples[main_start] - 2000;  // capture block of the main recording's start
    ASSERT_GE(first, 0);
    for (std::size_t at = 0; at < samples.size(); at += 512) {
      const long offset = static_cast<long>(at) - static_cast<long>(main_start);
      const int index =
          first +
          static_cast<int>(offset >= 0 ? offset / kFrames : -((-offset + kFrames - 1) / kFrames));
      EXPECT_EQ(samples[at], block_value(index)) << at;
    }
    // The end is the first two quiet blocks: the recording stopped on the release.
    const int loud_end = first / kPeriod * kPeriod + kLoudBlocks;
    EXPECT_EQ((samples.size() - head) / kFrames, static_cast<std::size_t>(loud_end - first + 2));
  }
  EXPECT_TRUE(thread.stop());
}

}  // namespace
}  // namespace halvane
