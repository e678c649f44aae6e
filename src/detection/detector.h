// The tone detector: one step per block of 2048 samples.
//
// Above the squelch threshold a block is windowed (symmetric Hamming), transformed with a real
// FFT of 2048 doubles (one plan made once), band-limited to bins 46..650, and its peak bin k
// reported as freq = 11025 / 2 * k / 1025 * (1 + tone_offset). The frequency (or -99999 for a
// quiet block) enters a 40-entry history, and every active tone set whose toneArray lines up
// with the end of the history matches. The detector only reports matches; the caller decides
// what a match starts. A block of another length than 2048 (a channel split that does not fit
// after a settings change) is cut to its first 2048 samples or padded with silence. An empty
// toneArray never matches; one longer than the history cannot.
// Beside the reported frequency the detector keeps the last estimated block's spectrum, on the
// true scale (11025 / 2048 Hz per bin, times 1 + tone_offset), for the measurements that need
// more than the peak bin: the tone finder and the calibration on the Tone check page.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "detection/tone_set.h"

namespace halvane {

class ToneTable;

// Calibration: the tone_offset under which a tone of `expected` Hz, reported as `reported` Hz
// while `current` was in effect, is reported as `expected`. The offset is a factor, so the
// answer is (1 + current) * expected / reported - 1.
double calibrated_tone_offset(double expected, double reported, double current);

// The magnitudes of one block's spectrum: bins 46..650, the rest 0; empty before the first
// estimate.
struct Spectrum {
  std::vector<double> magnitude;  // by bin
  double hz_per_bin = 0;          // 11025 / 2048 * (1 + tone_offset)

  // The strongest of the bins nearest to hz and their neighbours; 0 outside the band.
  double magnitude_near(double hz) const;
  double peak_magnitude() const;
  // The peak's frequency between bins: a parabola through the logarithms of the peak bin and
  // its neighbours (within a hundredth of a bin for a steady tone under the Hamming window).
  // 0 when there is no peak.
  double refined_peak() const;
  // The share of the band's energy within two bins of hz: near 1 for a clean tone, well
  // below for speech (its energy spread over harmonics) or noise.
  double purity(double hz) const;
};

class Detector {
 public:
  Detector();
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  struct Result {
    bool above_threshold = false;
    double freq = 0;               // the block's frequency when above the threshold
    std::vector<ToneSet> matches;  // copies of the matching records, in table order
  };

  // Runs one step. Prints the frequency line and the "... Tone Set Found" lines.
  Result step(const std::vector<int16_t>& block, long long level, long long threshold,
              double tone_offset, const ToneTable& table, double now);

  // The frequency estimate alone (window, FFT, band limit, peak, fallback).
  double estimate(const std::vector<int16_t>& block, double tone_offset);

  // The spectrum of the block last estimated (above the threshold), on the true scale.
  const Spectrum& spectrum() const { return spectrum_; }

  // Resets the history to 40 zeros.
  void reset_history();
  const std::array<double, kHistoryLength>& history() const { return history_; }

  // The match test of one toneArray against the end of a history.
  static bool matches(const std::vector<double>& tone_array,
                      const std::array<double, kHistoryLength>& history, double tolerance);

 private:
  struct Fft;
  std::unique_ptr<Fft> fft_;
  std::array<double, kHistoryLength> history_{};
  Spectrum spectrum_;
};

// Tells a page from the same page matched again. A tone set's pattern can match on consecutive
// blocks; a page's sequence pauses its set, but blocks read back to back (the detector catching
// up after a delay) reach the detector before it has. A match of a set within its pattern's
// length in blocks of its previous match is the same page: a new page needs the whole pattern
// heard again. Blocks are numbered by the capture (sequence numbers); one thread uses it.
class RepeatGuard {
 public:
  // True when this match of `record` at `block` is a page of its own (and remembers it).
  bool new_page(const ToneSet& record, uint64_t block);

 private:
  std::map<std::string, uint64_t> last_;  // description -> block of the last page
};

}  // namespace halvane
