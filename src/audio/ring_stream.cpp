/*
 * Playback and reading meet the capture thread's audio from two sides. Reads drain one block at a
 * time through pending_ and at_, fetching the next when it is used up, and preceding() uses the
 * same two fields to find where the past begins. Writes pass to a shared LivePlayback, whose mutex
 * guards the stream and both of its times.
 */
#include "audio/ring_stream.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"

namespace halvane {

LivePlayback::LivePlayback(Options options) : options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = &system_clock();
}

LivePlayback::~LivePlayback() = default;

void LivePlayback::write(const std::vector<int16_t>& samples, int channels) {
  std::lock_guard lock(mutex_);
  const double now = options_.clock->monotonic();
  // Stamped before anything can fail or return early, so dropped writes also count as activity for
  // close_if_idle().
  last_write_ = now;
  try {
    // A stream has a fixed channel count, so a change closes it and the code below opens another
    // at once.
    if (stream_ && stream_->channels() != channels) stream_.reset();
    if (!stream_) {
      // After a failure at 100 s with a retry of 5, writes are dropped silently until 105.
      if (now < next_try_) return;
      auto system = options_.system ? options_.system() : nullptr;
      if (!system) return;
      stream_ = system->open_playback(options_.output_device ? options_.output_device() : 0,
                                      channels, options_.frames_per_buffer);
    }
    stream_->write(samples);
  } catch (const std::exception& e) {
    print_trace("live playback", e);
    say(Severity::warning,
        "live playback failed - it is tried again in " + format_decimal(options_.retry) + " s");
    stream_.reset();
    next_try_ = now + options_.retry;
  }
}

void LivePlayback::close_if_idle() {
  // Takes the same mutex as write(), so a stream is not closed in the middle of a write.
  std::lock_guard lock(mutex_);
  if (stream_ && options_.clock->monotonic() - last_write_ > options_.idle_close) stream_.reset();
}

bool LivePlayback::open() const {
  std::lock_guard lock(mutex_);
  return stream_ != nullptr;
}

// At least one channel is assumed, since with 0 every read would ask for no samples and return at
// once.
RingStream::RingStream(const BlockRing& ring, uint64_t from, LivePlayback* playback, double timeout)
    : ring_(ring),
      reader_(ring, from),
      playback_(playback),
      timeout_(timeout),
      channels_(std::max(1, ring.channels())) {}

std::vector<int16_t> RingStream::read(int frames) {
  const std::size_t wanted =
      static_cast<std::size_t>(std::max(0, frames)) * static_cast<std::size_t>(channels_);
  std::vector<int16_t> out;
  out.reserve(wanted);
  while (out.size() < wanted) {
    if (at_ >= pending_.size()) {
      // The timeout runs anew for each block, so a read spanning several blocks may take longer in
      // total.
      std::optional<AudioBlock> block = reader_.next(timeout_);
      if (!block) {
        throw AudioError(-9999,
                         "no audio from the capture thread for " + format_decimal(timeout_) + " s");
      }
      if (block->channels != channels_) {
        throw AudioError(-9998, "the capture channels changed from " + std::to_string(channels_) +
                                    " to " + std::to_string(block->channels));
      }
      pending_ = std::move(block->samples);
      at_ = 0;
    }
    // A mono read of 1500 frames over blocks of 1024 takes 1024, then 476, and leaves at_ at 476
    // for the next read.
    const std::size_t take = std::min(wanted - out.size(), pending_.size() - at_);
    out.insert(out.end(), pending_.begin() + static_cast<std::ptrdiff_t>(at_),
               pending_.begin() + static_cast<std::ptrdiff_t>(at_ + take));
    at_ += take;
  }
  return out;
}

std::vector<int16_t> RingStream::preceding(int frames) const {
  const std::size_t wanted =
      static_cast<std::size_t>(std::max(0, frames)) * static_cast<std::size_t>(channels_);
  // The part of the current block already read, then whole blocks before it, newest first.
  std::vector<int16_t> out(
      pending_.begin(),
      pending_.begin() + static_cast<std::ptrdiff_t>(std::min(at_, pending_.size())));
  // The reader already stands past the block in pending_, whose read part is in `out`: at position
  // 8 with block 7 pending, the first whole block copied is 6.
  uint64_t sequence = reader_.position() - (pending_.empty() ? 0 : 1);
  AudioBlock block;
  while (out.size() < wanted && sequence > 0) {
    --sequence;
    // Stopping at the first gap keeps the result continuous up to the read position, so it may be
    // shorter than asked.
    if (ring_.copy(sequence, block) != BlockRing::Copy::ok || block.channels != channels_) break;
    out.insert(out.begin(), block.samples.begin(), block.samples.end());
  }
  if (out.size() > wanted) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(wanted));
  return out;
}

void RingStream::write(const std::vector<int16_t>& samples) {
  if (playback_ != nullptr) playback_->write(samples, channels_);
}

}  // namespace halvane
