// The audio clips of the tone sequences heard with no tone set, for the Heard page's Play
// button.
//
// save() cuts a sequence's audio out of the block ring, from kLeadSeconds before its first tone
// to kTailSeconds after its last one and at most kMaxSeconds long, takes the channel the
// detector listens to from a two-channel block (both mixed when it listens to both), and writes
// it as a mono WAV file in the clips folder (under a temporary name, then renamed), named from
// the time the sequence began: heard-YYYYMMDD-HHMMSS.wav, with -2, -3, ... when that is taken.
// A clip that cannot be made costs a console line and the clip, never the entry. prune() keeps
// the folder bounded: clips older than the keep time go, then the oldest ones until at most
// max_files and max_bytes remain; only names save() gives are touched. save() runs on the main
// loop (never the capture thread), prune() on the housekeeping thread; both may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/block_ring.h"
#include "detection/tone_finder.h"

namespace halvane {

class HeardClips {
 public:
  static constexpr double kLeadSeconds = 1.0;
  static constexpr double kTailSeconds = 0.5;
  static constexpr double kMaxSeconds = 15.0;

  struct Limits {
    std::size_t max_files = 200;
    std::uintmax_t max_bytes = 64ull * 1024 * 1024;
    double keep_seconds = 30 * 86400.0;
  };

  explicit HeardClips(std::string folder = "heard");
  HeardClips(std::string folder, Limits limits);

  // The clip's file name in the folder, "" when none was written.
  std::string save(const BlockRing& ring, const Heard& heard, const std::string& channel);
  void prune(double now);
  // True when `name` is a plain clip name whose file is there.
  bool has(const std::string& name) const;
  // `entries` with the clip names whose files are gone cleared (no Play button for them).
  std::vector<Heard> present_only(std::vector<Heard> entries) const;
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  Limits limits_;
};

// True for the names save() gives (no folder, no temporary files).
bool is_heard_clip_name(const std::string& name);

}  // namespace halvane
