// The PulseAudio path's library instance: capture through libpulse-simple, everything else
// through a PortAudio instance made when it is first needed.
//
// A record stream asks the server for fragments of one block (frames_per_buffer frames), so
// the server sends, and the capture thread wakes, once per block. The stream's buffer holds at
// most kBufferedBlocks blocks: a reader that falls further behind loses the oldest audio
// rather than reading stale audio stamped with the current time. When the server goes away a
// blocked read returns with an error; the caller drops the stream and opens a new one.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture_path.h"
#include "audio/devices.h"

namespace halvane {
namespace {

constexpr uint32_t kBufferedBlocks = 16;
// Highest position the device takes in its list (a saved index beyond it means position 0).
constexpr int kLastIndex = 255;
constexpr int kPulseError = -20000;  // AudioError codes of this path: this minus the pa_error

struct SimpleFree {
  void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};
using SimpleHandle = std::unique_ptr<pa_simple, SimpleFree>;

[[noreturn]] void fail(int error, const std::string& context) {
  throw AudioError(kPulseError - error, context + ": " + pa_strerror(error));
}

// A started record stream on the server's default source. Throws AudioError.
SimpleHandle open_record(int channels, int frames_per_buffer) {
  if (channels < 1 || channels > 2 || frames_per_buffer < 1) {
    throw AudioError(kPulseError - PA_ERR_INVALID,
                     "opening the PulseAudio record stream: " + std::to_string(channels) +
                         " channel(s), " + std::to_string(frames_per_buffer) +
                         " frames per buffer");
  }
  pa_sample_spec sample_format{};
  sample_format.format = PA_SAMPLE_S16NE;
  sample_format.rate = kSampleRate;
  sample_format.channels = static_cast<uint8_t>(channels);
  const uint32_t fragment =
      static_cast<uint32_t>(frames_per_buffer) * static_cast<uint32_t>(channels) * 2;
  pa_buffer_attr attr{};
  attr.maxlength = kBufferedBlocks * fragment;
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = fragment;
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "halvane", PA_STREAM_RECORD, nullptr, "capture",
                                    &sample_format, nullptr, &attr, &error);
  if (stream == nullptr) fail(error, "opening the PulseAudio record stream");
  return SimpleHandle(stream);
}

class PulseCaptureStream : public CaptureStream {
 public:
  PulseCaptureStream(SimpleHandle stream, int channels)
      : stream_(std::move(stream)), channels_(channels) {}

  std::vector<int16_t> read(int frames) override {
    if (frames <= 0) return {};
    std::vector<int16_t> samples(static_cast<std::size_t>(frames) *
                                 static_cast<std::size_t>(channels_));
    int error = 0;
    if (pa_simple_read(stream_.get(), samples.data(), samples.size() * sizeof(int16_t), &error) <
        0) {
      fail(error, "reading the PulseAudio record stream");
    }
    return samples;
  }
  int channels() const override { return channels_; }
  // The simple API does not report overruns.
  long overflows() const override { return 0; }

 private:
  SimpleHandle stream_;
  int channels_;
};

class PulseSystem : public AudioSystem {
 public:
  PulseSystem(std::string device, int input_index, int output_index)
      : device_(std::move(device)),
        input_index_(usable_index(input_index)),
        output_index_(usable_index(output_index)) {}

  // The device at its two positions; the places before them are empty (no channels), which
  // leaves them out of every device list.
  std::vector<AudioDeviceInfo> devices() override {
    std::vector<AudioDeviceInfo> list(
        static_cast<std::size_t>(std::max(input_index_, output_index_)) + 1);
    list[static_cast<std::size_t>(input_index_)] = {device_, 2, 0};
    AudioDeviceInfo& output = list[static_cast<std::size_t>(output_index_)];
    output.name = device_;
    output.max_output_channels = 2;
    return list;
  }

  std::unique_ptr<CaptureStream> open_capture(int input_device, int /*output_device*/, int channels,
                                              int frames_per_buffer) override {
    check_device(input_device, input_index_);
    return std::make_unique<PulseCaptureStream>(open_record(channels, frames_per_buffer), channels);
  }

  std::unique_ptr<DuplexStream> open_duplex(int input_device, int output_device, int channels,
                                            int frames_per_buffer) override {
    check_device(input_device, input_index_);
    check_device(output_device, output_index_);
    const Delegate pa = portaudio();
    return pa.system->open_duplex(pa.input, pa.output, channels, frames_per_buffer);
  }

  std::unique_ptr<PlaybackStream> open_playback(int output_device, int channels,
                                                int frames_per_buffer) override {
    check_device(output_device, output_index_);
    const Delegate pa = portaudio();
    return pa.system->open_playback(pa.output, channels, frames_per_buffer);
  }

 private:
  struct Delegate {
    std::shared_ptr<AudioSystem> system;
    int input = -1;
    int output = -1;
  };

  static int usable_index(int index) { return index >= 0 && index <= kLastIndex ? index : 0; }

  static void check_device(int index, int expected) {
    if (index != expected) {
      throw AudioError(kPulseError - PA_ERR_NOENTITY,
                       "audio device " + std::to_string(index) + ": not a device of PulseAudio");
    }
  }

  // PortAudio's devices of this device's name (else "default"), listed at the first call.
  Delegate portaudio() {
    std::lock_guard lock(mutex_);
    if (!portaudio_.system) {
      auto system = make_portaudio_system();
      const std::vector<AudioDeviceInfo> list = system->devices();
      Delegate found{system, -1, -1};
      for (const std::string& name : {device_, std::string("default")}) {
        if (found.input < 0) found.input = find_device(list, name, true);
        if (found.output < 0) found.output = find_device(list, name, false);
      }
      if (found.input < 0 || found.output < 0) {
        throw AudioError(kPulseError - PA_ERR_NOENTITY,
                         "PortAudio lists no device \"" + device_ + "\" or \"default\"");
      }
      portaudio_ = std::move(found);
    }
    return portaudio_;
  }

  const std::string device_;
  const int input_index_;
  const int output_index_;
  std::mutex mutex_;
  Delegate portaudio_;
};

}  // namespace

std::shared_ptr<AudioSystem> make_pulse_system(const std::string& device, int input_index,
                                               int output_index) {
  return std::make_shared<PulseSystem>(device, input_index, output_index);
}

std::string try_pulse_capture() {
  try {
    open_record(1, 256);
    return "";
  } catch (const AudioError& e) {
    return e.what();
  }
}

}  // namespace halvane
