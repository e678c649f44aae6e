// The audio device, behind a narrow interface.
//
// Devices are those of the first host API, counted from 0. A capture stream is input-only
// with blocking reads; a duplex stream (recording with live playback) reads and writes.
// Samples are 16-bit signed, 11025 frames per second, channels interleaved. Every call that
// fails throws AudioError with the library's code and text. An input overflow is not an error:
// the data read is returned and the overflow is counted.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvane {

constexpr int kSampleRate = 11025;

class AudioError : public std::runtime_error {
 public:
  AudioError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct AudioDeviceInfo {
  std::string name;
  int max_input_channels = 0;
  int max_output_channels = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Blocks until `frames` frames are read; returns frames * channels interleaved samples.
  virtual std::vector<int16_t> read(int frames) = 0;
  virtual int channels() const = 0;
  // Input overflows seen so far.
  virtual long overflows() const = 0;
};

class DuplexStream {
 public:
  virtual ~DuplexStream() = default;
  virtual std::vector<int16_t> read(int frames) = 0;
  // Writes interleaved samples to the output; an output underflow is tolerated.
  virtual void write(const std::vector<int16_t>& samples) = 0;
  virtual void stop() = 0;
  virtual void start() = 0;
  virtual int channels() const = 0;
  // Up to `frames` frames heard just before the next one read (interleaved), where the stream
  // keeps them; none by default.
  virtual std::vector<int16_t> preceding(int /*frames*/) const { return {}; }
};

// Output only: live playback of what the capture thread heard.
class PlaybackStream {
 public:
  virtual ~PlaybackStream() = default;
  // Writes interleaved samples; an output underflow is tolerated.
  virtual void write(const std::vector<int16_t>& samples) = 0;
  virtual int channels() const = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Devices of host API 0 in device order. Throws AudioError.
  virtual std::vector<AudioDeviceInfo> devices() = 0;
  // Opens and starts an input-only stream. The output index is accepted and has no effect.
  virtual std::unique_ptr<CaptureStream> open_capture(int input_device, int output_device,
                                                      int channels, int frames_per_buffer) = 0;
  // Opens and starts a duplex stream with `channels` in and out.
  virtual std::unique_ptr<DuplexStream> open_duplex(int input_device, int output_device,
                                                    int channels, int frames_per_buffer) = 0;
  // Opens and starts an output-only stream. The default refuses (a library without one).
  virtual std::unique_ptr<PlaybackStream> open_playback(int /*output_device*/, int /*channels*/,
                                                        int /*frames_per_buffer*/) {
    throw AudioError(-9999, "no playback streams here");
  }
};

// PortAudio, ALSA host API. Each instance holds one library initialisation for its lifetime;
// streams keep their instance alive. Opening and closing are serialised process-wide.
//
// When the audio server goes away, every read and write of an open stream fails at once (no
// blocking) and keeps failing after the server is back: the caller drops the stream, backs
// off and opens a new one. The device list is read when the library is initialised while no
// other instance is alive; an instance made while an older one (or a stream of it) still
// lives shares the older device list, which still opens the same devices once the server is
// back.
std::shared_ptr<AudioSystem> make_portaudio_system();

}  // namespace halvane
