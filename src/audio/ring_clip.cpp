/*
 * A clip takes two passes over the ring: a backward scan finds the first block to take, then a
 * reader walks forward from it and appends whole blocks until the range, the cap or the held audio
 * ends.
 */
#include "audio/ring_clip.h"

#include "audio/audio.h"

namespace halvane {

namespace {

double block_start(const AudioBlock& block) {
  return block.wall - static_cast<double>(block.frames()) / kSampleRate;
}

}  // namespace

double RingClip::seconds() const {
  return channels > 0 ? static_cast<double>(samples.size()) / channels / kSampleRate : 0;
}

RingClip cut_from_ring(const BlockRing& ring, double from, double to, double max_seconds) {
  RingClip clip;
  const uint64_t head = ring.head();
  if (head == 0 || to <= from) return clip;
  // Back from the newest block to the first one that ends after `from`.
  uint64_t first = head;
  AudioBlock block;
  // The test sees seq before the decrement: with head 10 and oldest 7 the body gets 9, 8, 7, and
  // the unsigned count cannot wrap at 0.
  for (uint64_t seq = head; seq-- > ring.oldest();) {
    if (ring.copy(seq, block) != BlockRing::Copy::ok || block.wall <= from) break;
    first = seq;
  }
  RingReader reader(ring, first);
  const auto max_frames = static_cast<std::size_t>(max_seconds * kSampleRate);
  while (auto next = reader.next(0)) {
    // Blocks are not trimmed to the range, so a clip can begin before `from` and run past `to`,
    // each by less than a block.
    if (block_start(*next) >= to) break;
    if (clip.channels == 0) {
      clip.channels = next->channels;
      clip.start = block_start(*next);
    } else if (next->channels != clip.channels) {
      break;
    }
    clip.samples.insert(clip.samples.end(), next->samples.begin(), next->samples.end());
    if (clip.samples.size() >= max_frames * static_cast<std::size_t>(clip.channels)) {
      clip.samples.resize(max_frames * static_cast<std::size_t>(clip.channels));
      break;
    }
  }
  return clip;
}

}  // namespace halvane
