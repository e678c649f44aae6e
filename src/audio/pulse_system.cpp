// The PulseAudio path's library instance: capture through PulseAudio's asynchronous client
// API, everything else through a PortAudio instance made when it is first needed.
//
// A capture stream owns its connection: a main loop of the program's own that no thread of the
// library runs (audio/poll_loop.h: the capture thread iterates it inside read(), with no wake-up
// pipe), a context and a record stream on the server's default source. The stream asks for
// fragments of one block (frames_per_buffer frames) and for no timing updates; the server still
// sends the audio in smaller pieces as the source delivers it, so the reader sleeps until the rest
// of a block can have arrived and then takes in every piece there without waiting
// (audio/block_assembly.h) rather than waking for every piece. Its buffer holds at most
// kBufferedBlocks blocks: a reader that falls further behind loses audio rather than reading stale
// audio stamped with the current time (a hole the server marks in the stream is read as silence and
// counted as an overflow). Opening and every read are bounded (kOpenTimeout, kReadTimeout: together
// within the capture stall watchdog's limit), so a server that stops answering fails the read
// instead of holding the capture thread; when the server goes away the read fails at once. Either
// way the caller drops the stream and opens a new one.

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/block_assembly.h"
#include "audio/capture_path.h"
#include "audio/devices.h"
#include "audio/poll_loop.h"
#include "base/clock.h"

namespace halvane {
namespace {

constexpr uint32_t kBufferedBlocks = 16;
// Seconds: a block takes 0.19 s to arrive.
constexpr double kOpenTimeout = 2.0;
constexpr double kReadTimeout = 3.0;
// Looks at the connection without waiting, at most, when taking in what has come.
constexpr int kDrainLooks = 64;
// Highest position the device takes in its list (a saved index beyond it means position 0).
constexpr int kLastIndex = 255;
constexpr int kPulseError = -20000;  // AudioError codes of this path: this minus the pa_error

struct ContextFree {
  void operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct StreamFree {
  void operator()(pa_stream* stream) const {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};

[[noreturn]] void fail(int error, const std::string& context) {
  throw AudioError(kPulseError - error, context + ": " + pa_strerror(error));
}

// One record stream with its own connection and main loop; used by one thread at a time.
class RecordConnection : public FragmentSource {
 public:
  // Connects and starts the stream. Throws AudioError.
  RecordConnection(int channels, int frames_per_buffer) {
    if (channels < 1 || channels > 2 || frames_per_buffer < 1) {
      throw AudioError(kPulseError - PA_ERR_INVALID,
                       "opening the PulseAudio record stream: " + std::to_string(channels) +
                           " channel(s), " + std::to_string(frames_per_buffer) +
                           " frames per buffer");
    }
    context_.reset(pa_context_new(loop_.api(), "halvane"));
    if (!context_) fail(PA_ERR_INTERNAL, "opening the PulseAudio record stream");
    const double deadline = monotonic_seconds() + kOpenTimeout;
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      fail(pa_context_errno(context_.get()), "connecting to the PulseAudio server");
    }
    while (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
      check_context("connecting to the PulseAudio server");
      wait_until(deadline, "connecting to the PulseAudio server");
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
    stream_.reset(pa_stream_new(context_.get(), "capture", &sample_format, nullptr));
    if (!stream_) fail(pa_context_errno(context_.get()), "opening the PulseAudio record stream");
    pa_stream_set_read_callback(stream_.get(), &RecordConnection::on_readable, this);
    // Latency adjustment has the source deliver at least once per fragment: without it, the
    // source keeps whatever latency it has, up to seconds on a sound card.
    if (pa_stream_connect_record(stream_.get(), nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      fail(pa_context_errno(context_.get()), "opening the PulseAudio record stream");
    }
    while (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
      check_stream("opening the PulseAudio record stream");
      wait_until(deadline, "opening the PulseAudio record stream");
    }
  }

  // Each call into the stream costs the library's fork check (a getpid system call), so a piece
  // already looked at is not asked for again, and an empty buffer is known without asking.
  Piece peek() override {
    check_stream("reading the PulseAudio record stream");
    if (held_.size > 0) return held_;
    if (readable_ == 0) return {};
    const void* data = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream_.get(), &data, &size) < 0) {
      fail(pa_context_errno(context_.get()), "reading the PulseAudio record stream");
    }
    if (size == 0) readable_ = 0;
    held_ = {data, size};
    return held_;
  }

  void drop() override {
    pa_stream_drop(stream_.get());
    readable_ -= std::min(readable_, held_.size);
    held_ = {};
  }

  void wait(double seconds) override {
    if (seconds > 0) {
      iterate(seconds);
    } else {
      // Without waiting: one look per piece the server has sent, until a look finds nothing
      // (bounded, as a server can send faster than this takes them in).
      for (int n = 0; n < kDrainLooks && iterate(0) > 0; ++n) {
      }
    }
    check_stream("reading the PulseAudio record stream");
  }

  void rest(double seconds) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }

 private:
  void check_context(const char* doing) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
      fail(pa_context_errno(context_.get()), doing);
    }
  }
  void check_stream(const char* doing) {
    check_context(doing);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) {
      fail(pa_context_errno(context_.get()), doing);
    }
  }
  void wait_until(double deadline, const char* doing) {
    const double left = deadline - monotonic_seconds();
    if (left <= 0) fail(PA_ERR_TIMEOUT, doing);
    iterate(left);
  }
  // Polls the connection once, up to `seconds`, and runs what became due; returns how many
  // events (the socket, deferred work, timers) it ran.
  int iterate(double seconds) {
    const int dispatched = loop_.iterate(std::clamp(seconds, 0.0, 10.0));
    if (dispatched < 0) fail(PA_ERR_INTERNAL, "polling the PulseAudio connection");
    return dispatched;
  }

  // Called while the loop dispatches, whenever audio has come: what the stream's buffer holds.
  static void on_readable(pa_stream* /*stream*/, std::size_t bytes, void* self) {
    static_cast<RecordConnection*>(self)->readable_ = bytes;
  }

  // Bytes in the stream's buffer (the piece held included), as the library last said less what
  // was dropped since: 0 means a look would find nothing.
  std::size_t readable_ = 0;
  // The piece at the head, once looked at, until it is dropped.
  Piece held_;
  // Destroyed in this order: the stream, the context, then the loop they use.
  PollLoop loop_;
  std::unique_ptr<pa_context, ContextFree> context_;
  std::unique_ptr<pa_stream, StreamFree> stream_;
};

class PulseCaptureStream : public CaptureStream {
 public:
  PulseCaptureStream(int channels, int frames_per_buffer)
      : connection_(channels, frames_per_buffer),
        assembler_(system_clock(), kReadTimeout, kSampleRate * channels * 2),
        channels_(channels) {}

  std::vector<int16_t> read(int frames) override {
    if (frames <= 0) return {};
    std::vector<int16_t> samples(static_cast<std::size_t>(frames) *
                                 static_cast<std::size_t>(channels_));
    assembler_.read(connection_, reinterpret_cast<uint8_t*>(samples.data()),
                    samples.size() * sizeof(int16_t));
    return samples;
  }
  int channels() const override { return channels_; }
  // Audio the server dropped because the reader fell behind.
  long overflows() const override { return assembler_.holes(); }

 private:
  RecordConnection connection_;
  BlockAssembler assembler_;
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
    return std::make_unique<PulseCaptureStream>(channels, frames_per_buffer);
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
    RecordConnection trial(1, 256);
    return "";
  } catch (const AudioError& e) {
    return e.what();
  }
}

}  // namespace halvane
