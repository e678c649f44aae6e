// The tone finder: tone sequences heard that match no tone set.
//
// It watches the detector's blocks beside the match test. A run is a stretch of blocks above
// the squelch whose refined peak frequency stays within 1 % of the run's mean. A run's length
// counts its inner blocks whole and its edge blocks, and the blocks just before and after it,
// by the share of the run's tone in them (its magnitude there against the run's strongest), so
// that a tone's length does not depend on where the blocks happen to cut it. A run counts as
// a tone from 0.4 s on (less 0.05 s for the measurement's own error). Two tones of different
// frequency with at most 3 blocks between them are a pair (A, B); a tone of 2 s or more that
// pairs with nothing is a long tone; two runs of one frequency with a short break are joined.
// A sequence during which the detector matched a tone set is known and not reported.
//
// An unknown sequence gives one console line, `tones heard with no tone set: A <f> Hz <t> s,
// B <f> Hz <t> s` or `... long tone <f> Hz <t> s`, with ` - nearest tone set <description>:
// <why>` added when a set nearly fits: every tone within twice the set's tolerance, or a tone
// up to 40 % shorter than configured. The finder keeps a few numbers per run, nothing per
// block, so it can watch for ever. One thread (the main loop's).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "detection/detector.h"

namespace halvane {

class ToneTable;

struct HeardTone {
  double hz = 0;
  double seconds = 0;
};

// One sequence heard that matched no tone set.
struct Heard {
  double time = 0;               // seconds since the epoch at the start of its first tone
  std::vector<HeardTone> tones;  // A and B, or the one long tone
  std::string nearest;           // description of the nearest tone set, "" when none is near
  std::string why;               // why the nearest set did not match
  std::string line;              // the console line
  std::string clip;              // file name of its audio in the clips folder, "" when none
};

// The near-miss test of one sequence against one set: why it did not match, or nullopt when
// the set is not near. `score` (lower is nearer) lets the caller pick among several.
struct NearMiss {
  std::string why;
  double score = 0;
};
std::optional<NearMiss> near_miss(const std::vector<HeardTone>& tones, const ToneSet& set);

// The console line of a sequence (and its nearest set when there is one).
std::string heard_line(const Heard& heard);

class ToneFinder {
 public:
  static constexpr double kBlockSeconds = 2048.0 / 11025;

  // One detector step: `result` is what the detector returned for the block and `spectrum`
  // its spectrum (read only when the block was above the threshold). Returns the sequence
  // found complete with this block, after printing its line; the tone table names the
  // nearest set.
  std::optional<Heard> step(const Detector::Result& result, const Spectrum& spectrum, double now,
                            const ToneTable& table);

 private:
  struct Run {
    long long first = 0, last = 0;  // block numbers
    double start_time = 0;
    double sum_hz = 0, first_hz = 0, last_hz = 0;
    double first_mag = 0, last_mag = 0, max_mag = 0;
    double lead = 0, trail = 0;  // the run's tone in the blocks either side
    // Set by finish(): where the tone starts and ends, in blocks, and its frequency.
    double start = 0, end = 0, hz = 0;

    long long count() const { return last - first + 1; }
    double mean() const { return sum_hz / static_cast<double>(count()); }
    double seconds() const { return (end - start) * kBlockSeconds; }
    void finish();
  };

  std::optional<Heard> run_ended(Run run, const ToneTable& table);
  std::optional<Heard> report(const std::vector<Run>& runs, const ToneTable& table);

  long long block_ = 0;
  long long last_match_ = -100;
  Spectrum previous_;  // the block before this one (empty when it was quiet)
  std::optional<Run> current_;
  std::optional<Run> pending_;  // a tone waiting to learn whether a second one follows
};

}  // namespace halvane
