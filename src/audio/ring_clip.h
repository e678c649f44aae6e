// A short stretch of the audio the capture thread heard, cut out of the block ring by wall
// time (a clip of something the detector reported).
//
// cut_from_ring copies, oldest first, the blocks that overlap [from, to) in seconds since the
// epoch (a block ends at the wall time of its last sample), through a reader of its own, and
// keeps at most `max_seconds` of audio from the front. Blocks the ring no longer holds are
// missing from the clip's front; a block of another channel count than the first ends the clip
// (the device changed). It never waits for a block that has not come yet. Any thread may call
// it; it is not meant for the capture thread, which must not copy.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/block_ring.h"

namespace halvane {

struct RingClip {
  std::vector<int16_t> samples;  // interleaved
  int channels = 0;              // 0 when nothing was held
  double start = 0;              // wall time of the first sample

  double seconds() const;
};

RingClip cut_from_ring(const BlockRing& ring, double from, double to, double max_seconds);

}  // namespace halvane
