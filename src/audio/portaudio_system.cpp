// PortAudio behind the AudioSystem interface.
//
// PortAudio's initialisation is reference counted: the library enumerates the devices when the
// count goes from 0 to 1 and forgets them when it returns to 0. Each AudioSystem holds one
// initialisation (PaLibrary) and each stream holds its AudioSystem, so the library stays up
// while any stream of that instance is open. Initialising, terminating, opening, starting,
// stopping and closing are not thread-safe in PortAudio and run under one process-wide mutex;
// reads and writes of a stream run without it (each stream is used by one thread).

#include <portaudio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "audio/audio.h"
#include "audio/device_config.h"
#include "base/shared_library.h"

namespace halvane {
namespace {

// The PortAudio functions the program calls. Debian's PortAudio brings JACK and Berkeley DB
// with it, about 1 MB resident, and only an output (audio alerts, live listening) or capture on
// an ALSA device needs it, so it is loaded when the first of those opens.
struct PortAudioApi {
  decltype(&::Pa_AbortStream) abort_stream;
  decltype(&::Pa_CloseStream) close_stream;
  decltype(&::Pa_GetDeviceInfo) get_device_info;
  decltype(&::Pa_GetErrorText) get_error_text;
  decltype(&::Pa_GetHostApiInfo) get_host_api_info;
  decltype(&::Pa_HostApiDeviceIndexToDeviceIndex) host_api_device_index_to_device_index;
  decltype(&::Pa_Initialize) initialize;
  decltype(&::Pa_OpenStream) open_stream;
  decltype(&::Pa_ReadStream) read_stream;
  decltype(&::Pa_StartStream) start_stream;
  decltype(&::Pa_StopStream) stop_stream;
  decltype(&::Pa_Terminate) terminate;
  decltype(&::Pa_WriteStream) write_stream;
};

PortAudioApi bind_portaudio(const SharedLibrary* library) {
  return {HALVANE_BIND(library, Pa_AbortStream),
          HALVANE_BIND(library, Pa_CloseStream),
          HALVANE_BIND(library, Pa_GetDeviceInfo),
          HALVANE_BIND(library, Pa_GetErrorText),
          HALVANE_BIND(library, Pa_GetHostApiInfo),
          HALVANE_BIND(library, Pa_HostApiDeviceIndexToDeviceIndex),
          HALVANE_BIND(library, Pa_Initialize),
          HALVANE_BIND(library, Pa_OpenStream),
          HALVANE_BIND(library, Pa_ReadStream),
          HALVANE_BIND(library, Pa_StartStream),
          HALVANE_BIND(library, Pa_StopStream),
          HALVANE_BIND(library, Pa_Terminate),
          HALVANE_BIND(library, Pa_WriteStream)};
}

const PortAudioApi& portaudio() {
  static auto* library = new LibraryOnDemand<PortAudioApi>(
      "libportaudio.so.2", "audio alerts, live listening and capture through PortAudio",
      bind_portaudio);
  return library->api();
}

std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}

[[noreturn]] void fail(PaError code) { throw AudioError(code, portaudio().get_error_text(code)); }

[[noreturn]] void fail(PaError code, const std::string& context) {
  throw AudioError(code, context + ": " + portaudio().get_error_text(code));
}

// One Pa_Initialize, undone by Pa_Terminate.
class PaLibrary {
 public:
  PaLibrary() {
    std::lock_guard lock(library_mutex());
    PaError err = paNotInitialized;
    try {
      err = portaudio().initialize();
    } catch (const LibraryError& e) {
      throw AudioError(paNotInitialized,
                       std::string("initialising the audio library: ") + e.what());
    }
    if (err != paNoError) fail(err, "initialising the audio library");
    // Listing the devices opens every PCM that the ALSA configuration defines, and ALSA keeps
    // the plugin libraries of those it tried (the a52 encoder pulls in libavcodec and ~70
    // more) until the configuration is freed. Free it now: open streams keep their own plugin,
    // and the next open reads the configuration again. This keeps the resident size of an
    // idle monitor at about 25 MB instead of 35 MB.
    release_device_configuration();
  }
  ~PaLibrary() {
    std::lock_guard lock(library_mutex());
    portaudio().terminate();
  }
  PaLibrary(const PaLibrary&) = delete;
  PaLibrary& operator=(const PaLibrary&) = delete;
};

class PortAudioSystem;

// An open PaStream: aborted and closed when destroyed. Keeps its AudioSystem (and with it the
// library initialisation) alive until then.
class StreamHandle {
 public:
  StreamHandle(std::shared_ptr<const PortAudioSystem> owner, PaStream* stream)
      : owner_(std::move(owner)), stream_(stream) {}
  ~StreamHandle() {
    std::lock_guard lock(library_mutex());
    // Aborting a stream that is already stopped only returns paStreamIsStopped.
    portaudio().abort_stream(stream_);
    portaudio().close_stream(stream_);
  }
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  PaStream* get() const { return stream_; }

  void start() {
    std::lock_guard lock(library_mutex());
    const PaError err = portaudio().start_stream(stream_);
    if (err != paNoError) fail(err, "starting the audio stream");
  }
  void stop() {
    std::lock_guard lock(library_mutex());
    const PaError err = portaudio().stop_stream(stream_);
    if (err != paNoError) fail(err, "stopping the audio stream");
  }

  // Reads `frames` frames; an input overflow is counted in `overflows`, not thrown.
  std::vector<int16_t> read(int frames, int channels, std::atomic<long>& overflows) {
    if (frames <= 0) return {};
    std::vector<int16_t> samples(static_cast<std::size_t>(frames) *
                                 static_cast<std::size_t>(channels));
    const PaError err =
        portaudio().read_stream(stream_, samples.data(), static_cast<unsigned long>(frames));
    if (err == paInputOverflowed) {
      ++overflows;
    } else if (err != paNoError) {
      fail(err);
    }
    return samples;
  }

 private:
  // Declared first, so the library outlives the stream.
  std::shared_ptr<const PortAudioSystem> owner_;
  PaStream* stream_;
};

// The global device index of index `index` of host API 0, and its device information.
const PaDeviceInfo& device_info(int index, PaDeviceIndex& device) {
  device = portaudio().host_api_device_index_to_device_index(0, index);
  if (device < 0) fail(device, "audio device " + std::to_string(index));
  const PaDeviceInfo* info = portaudio().get_device_info(device);
  if (info == nullptr) fail(paInvalidDevice, "audio device " + std::to_string(index));
  return *info;
}

class PaCaptureStream : public CaptureStream {
 public:
  PaCaptureStream(std::shared_ptr<const PortAudioSystem> owner, PaStream* stream, int channels)
      : handle_(std::move(owner), stream), channels_(channels) {}

  std::vector<int16_t> read(int frames) override {
    return handle_.read(frames, channels_, overflows_);
  }
  int channels() const override { return channels_; }
  long overflows() const override { return overflows_; }

  void start() { handle_.start(); }

 private:
  StreamHandle handle_;
  int channels_;
  std::atomic<long> overflows_ = 0;
};

class PaDuplexStream : public DuplexStream {
 public:
  PaDuplexStream(std::shared_ptr<const PortAudioSystem> owner, PaStream* stream, int channels,
                 int frames_per_buffer)
      : handle_(std::move(owner), stream),
        channels_(channels),
        frames_per_buffer_(frames_per_buffer) {}

  std::vector<int16_t> read(int frames) override {
    return handle_.read(frames, channels_, overflows_);
  }

  // A trailing partial frame is not written.
  void write(const std::vector<int16_t>& samples) override {
    const auto frames = samples.size() / static_cast<std::size_t>(channels_);
    if (frames == 0) return;
    const PaError err = portaudio().write_stream(handle_.get(), samples.data(), frames);
    if (err != paNoError && err != paOutputUnderflowed) fail(err);
  }

  void stop() override { handle_.stop(); }

  void start() override {
    handle_.start();
    prime();
  }

  int channels() const override { return channels_; }

 private:
  // Without a lead the output underflows now and then in a write-then-read loop and the
  // playback has short gaps; two buffers of silence ahead of the first write prevent that.
  void prime() {
    const std::vector<int16_t> silence(static_cast<std::size_t>(frames_per_buffer_) *
                                       static_cast<std::size_t>(channels_));
    for (int i = 0; i < 2; ++i) write(silence);
  }

  StreamHandle handle_;
  int channels_;
  int frames_per_buffer_;
  std::atomic<long> overflows_ = 0;
};

class PaPlaybackStream : public PlaybackStream {
 public:
  PaPlaybackStream(std::shared_ptr<const PortAudioSystem> owner, PaStream* stream, int channels,
                   int frames_per_buffer)
      : handle_(std::move(owner), stream),
        channels_(channels),
        frames_per_buffer_(frames_per_buffer) {}

  // A trailing partial frame is not written.
  void write(const std::vector<int16_t>& samples) override {
    const auto frames = samples.size() / static_cast<std::size_t>(channels_);
    if (frames == 0) return;
    const PaError err = portaudio().write_stream(handle_.get(), samples.data(), frames);
    if (err != paNoError && err != paOutputUnderflowed) fail(err);
  }
  int channels() const override { return channels_; }
  // Two buffers of silence lead the first write, as on the duplex stream: without a lead the
  // output underflows now and then and the playback has short gaps.
  void start() {
    handle_.start();
    write(std::vector<int16_t>(2 * static_cast<std::size_t>(frames_per_buffer_) *
                               static_cast<std::size_t>(channels_)));
  }

 private:
  StreamHandle handle_;
  int channels_;
  int frames_per_buffer_;
};

class PortAudioSystem : public AudioSystem, public std::enable_shared_from_this<PortAudioSystem> {
 public:
  std::vector<AudioDeviceInfo> devices() override {
    std::lock_guard lock(library_mutex());
    const PaHostApiInfo* api = portaudio().get_host_api_info(0);
    if (api == nullptr) fail(paInvalidHostApi, "audio host API 0");
    std::vector<AudioDeviceInfo> list;
    for (int i = 0; i < api->deviceCount; ++i) {
      PaDeviceIndex device;
      const PaDeviceInfo& info = device_info(i, device);
      list.push_back(
          {info.name != nullptr ? info.name : "", info.maxInputChannels, info.maxOutputChannels});
    }
    return list;
  }

  std::unique_ptr<CaptureStream> open_capture(int input_device, int /*output_device*/, int channels,
                                              int frames_per_buffer) override {
    auto self = shared_from_this();
    PaStream* stream = nullptr;
    {
      std::lock_guard lock(library_mutex());
      const PaStreamParameters in = parameters(input_device, channels, true);
      open(&stream, &in, nullptr, frames_per_buffer);
    }
    auto result = std::make_unique<PaCaptureStream>(std::move(self), stream, channels);
    // A failed start closes the stream as `result` goes out of scope.
    result->start();
    return result;
  }

  std::unique_ptr<DuplexStream> open_duplex(int input_device, int output_device, int channels,
                                            int frames_per_buffer) override {
    auto self = shared_from_this();
    PaStream* stream = nullptr;
    {
      std::lock_guard lock(library_mutex());
      const PaStreamParameters in = parameters(input_device, channels, true);
      const PaStreamParameters out = parameters(output_device, channels, false);
      open(&stream, &in, &out, frames_per_buffer);
    }
    auto result =
        std::make_unique<PaDuplexStream>(std::move(self), stream, channels, frames_per_buffer);
    // A failed start closes the stream as `result` goes out of scope.
    result->start();
    return result;
  }

  std::unique_ptr<PlaybackStream> open_playback(int output_device, int channels,
                                                int frames_per_buffer) override {
    auto self = shared_from_this();
    PaStream* stream = nullptr;
    {
      std::lock_guard lock(library_mutex());
      const PaStreamParameters out = parameters(output_device, channels, false);
      open(&stream, nullptr, &out, frames_per_buffer);
    }
    auto result =
        std::make_unique<PaPlaybackStream>(std::move(self), stream, channels, frames_per_buffer);
    result->start();
    return result;
  }

 private:
  // 16-bit parameters of one side of a stream, with the device's high latency. Caller holds the
  // library mutex.
  static PaStreamParameters parameters(int device, int channels, bool input) {
    PaStreamParameters p{};
    const PaDeviceInfo& info = device_info(device, p.device);
    p.channelCount = channels;
    p.sampleFormat = paInt16;
    p.suggestedLatency = input ? info.defaultHighInputLatency : info.defaultHighOutputLatency;
    return p;
  }

  // Caller holds the library mutex.
  static void open(PaStream** stream, const PaStreamParameters* in, const PaStreamParameters* out,
                   int frames_per_buffer) {
    const PaError err = portaudio().open_stream(stream, in, out, kSampleRate,
                                                static_cast<unsigned long>(frames_per_buffer),
                                                paClipOff, nullptr, nullptr);
    if (err != paNoError) fail(err, "opening the audio stream");
  }

  PaLibrary library_;
};

}  // namespace

std::shared_ptr<AudioSystem> make_portaudio_system() { return std::make_shared<PortAudioSystem>(); }

}  // namespace halvane
