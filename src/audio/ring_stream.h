// Consumers of the block ring that look like streams: a recording's input and live playback.
//
// RingStream is a DuplexStream whose reads come from the ring, from a given block on, through
// a reader of its own: a recording reads the audio the capture thread heard instead of opening
// the capture device a second time (which a plain ALSA hw: device refuses). Reads are cut from
// the blocks in any number of frames; they wait for the capture thread and throw AudioError
// when no block has come for `timeout` seconds (capture down) or when the channel count of the
// blocks changes under the reader (a device change). stop() and start() change nothing: the
// ring goes on either way. preceding() copies the audio before the read position from the
// ring (a recording's pre-roll). Writes go to the program's one LivePlayback.
//
// LivePlayback holds at most one output stream for the whole program, opened on the first
// write on the current output device and closed after `idle_close` seconds without a write (so
// that no stream holds on to an audio library instance the capture thread wants to let go). A
// stream that fails is dropped and opened afresh at a later write, not before `retry` seconds.
// Writes from several threads take turns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/audio.h"
#include "audio/block_ring.h"

namespace halvane {

class Clock;

class LivePlayback {
 public:
  struct Options {
    std::function<std::shared_ptr<AudioSystem>()> system;  // the current library instance
    std::function<int()> output_device;
    const Clock* clock = nullptr;  // default: the system clock
    int frames_per_buffer = 1024;
    double idle_close = 3.0;
    double retry = 5.0;
  };
  explicit LivePlayback(Options options);
  ~LivePlayback();

  // Plays interleaved samples of `channels` channels. Never throws.
  void write(const std::vector<int16_t>& samples, int channels);
  // Closes the stream once it has been idle for the idle time (call now and then).
  void close_if_idle();
  bool open() const;

 private:
  Options options_;
  mutable std::mutex mutex_;
  std::unique_ptr<PlaybackStream> stream_;
  double last_write_ = 0;
  double next_try_ = 0;
};

class RingStream final : public DuplexStream {
 public:
  // Reads from block `from` on. `playback` may be null (writes are dropped).
  RingStream(const BlockRing& ring, uint64_t from, LivePlayback* playback, double timeout = 10.0);

  std::vector<int16_t> read(int frames) override;
  void write(const std::vector<int16_t>& samples) override;
  void stop() override {}
  void start() override {}
  int channels() const override { return channels_; }
  // From the ring: as much as it still holds of the audio before the next frame read.
  std::vector<int16_t> preceding(int frames) const override;
  long long lost() const { return reader_.lost(); }

 private:
  const BlockRing& ring_;
  RingReader reader_;
  LivePlayback* playback_;
  double timeout_;
  int channels_;
  std::vector<int16_t> pending_;  // samples of the current block not read yet
  std::size_t at_ = 0;
};

}  // namespace halvane
