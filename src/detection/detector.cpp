/*
 * Turns a block of samples into one peak frequency and tests the recent run of frequencies against
 * the active tone sets. Detector::step drives it: a quiet block only adds a marker to the history,
 * while a louder one goes through estimate, enters the history and is then compared by matches.
 * estimate reuses one set of FFT buffers and overwrites the stored spectrum, so a Detector serves
 * one caller at a time. The Spectrum methods work later on that stored copy, and RepeatGuard
 * separately decides whether a match is a new page.
 */
#include "detection/detector.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <type_traits>

#include "base/format.h"
#include "base/log.h"
#include "detection/tone_table.h"

namespace halvane {

namespace {

constexpr std::size_t kBlockSize = 2048;
constexpr std::size_t kBins = kBlockSize / 2 + 1;  // 1025
// At 11025 / 2048 = 5.38 Hz per bin, bins 46 to 650 span roughly 248 to 3499 Hz.
constexpr std::size_t kLowestBin = 46;
constexpr std::size_t kHighestBin = 650;
constexpr double kQuiet = -99999;

// FFTW's planner (plan creation and destruction) is not thread-safe; executing distinct plans
// on distinct arrays is. Every planner call in the process goes through this lock.
std::mutex& fftw_planner_lock() {
  static std::mutex lock;
  return lock;
}

struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};
struct PlanDestroy {
  void operator()(fftw_plan plan) const {
    std::lock_guard<std::mutex> lock(fftw_planner_lock());
    fftw_destroy_plan(plan);
  }
};

template <typename T>
std::unique_ptr<T, FftwFree> fftw_array(std::size_t count) {
  void* p = fftw_malloc(sizeof(T) * count);
  if (p == nullptr) throw std::bad_alloc();
  return std::unique_ptr<T, FftwFree>(static_cast<T*>(p));
}

}  // namespace

struct Detector::Fft {
  std::unique_ptr<double, FftwFree> in = fftw_array<double>(kBlockSize);
  std::unique_ptr<fftw_complex, FftwFree> out = fftw_array<fftw_complex>(kBins);
  // Declared after the arrays so that it is destroyed before them: the plan holds pointers into
  // both.
  std::unique_ptr<std::remove_pointer_t<fftw_plan>, PlanDestroy> plan;
  std::array<double, kBlockSize> window{};
  std::array<double, kBins> magnitude{};  // bins outside 46..650 stay 0

  Fft() {
    for (std::size_t n = 0; n < kBlockSize; ++n) {
      // The window runs from 0.08 at both ends to about 1 in the middle, which keeps a tone's
      // energy from leaking into distant bins.
      window[n] = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * static_cast<double>(n) /
                                         static_cast<double>(kBlockSize - 1));
    }
    std::lock_guard<std::mutex> lock(fftw_planner_lock());
    // plan is still empty here, so reset destroys nothing. Replacing a live plan under this lock
    // would deadlock, because PlanDestroy takes the same non-recursive mutex.
    plan.reset(
        fftw_plan_dft_r2c_1d(static_cast<int>(kBlockSize), in.get(), out.get(), FFTW_ESTIMATE));
    if (!plan) throw std::runtime_error("cannot create the FFT plan");
  }
};

Detector::Detector() : fft_(std::make_unique<Fft>()) { reset_history(); }

Detector::~Detector() = default;

void Detector::reset_history() { history_.fill(0.0); }

double calibrated_tone_offset(double expected, double reported, double current) {
  // A 1000 Hz tone reported as 990 with current = 0 gives 1000 / 990 - 1 = 0.0101. reported must
  // not be 0, since it is the divisor.
  return (1 + current) * expected / reported - 1;
}

double Detector::estimate(const std::vector<int16_t>& block, double tone_offset) {
  Fft& f = *fft_;
  // A block is normally exactly 2048 samples. Right after a channel change the split can give
  // another count: the first 2048 samples are used, and a short block is padded with silence.
  double* in = f.in.get();
  const std::size_t used = std::min(block.size(), kBlockSize);
  for (std::size_t n = 0; n < used; ++n) in[n] = block[n] * f.window[n];
  for (std::size_t n = used; n < kBlockSize; ++n) in[n] = 0.0;

  fftw_execute(f.plan.get());

  const fftw_complex* out = f.out.get();
  // The peak scan starts at bin 0 (always 0 after the band limit), so that a band of zeros
  // gives k = 0 exactly as a scan of all 1025 bins would.
  std::size_t k = 0;
  double peak = 0.0;
  for (std::size_t i = kLowestBin; i <= kHighestBin; ++i) {
    double m = std::sqrt(out[i][0] * out[i][0] + out[i][1] * out[i][1]);
    f.magnitude[i] = m;
    // The strict comparison keeps the lowest bin on a tie and leaves k at 0 when the whole band is
    // zero.
    if (m > peak) {
      peak = m;
      k = i;
    }
  }

  spectrum_.magnitude.assign(f.magnitude.begin(), f.magnitude.end());
  spectrum_.hz_per_bin = 11025.0 / static_cast<double>(kBlockSize) * (1 + tone_offset);

  // This scale divides by 1025 bins where hz_per_bin divides by 2048 samples, so the two differ by
  // about 0.1 %: bin 200 is 1075.6 Hz here and 1076.7 Hz in the spectrum. The history and the tone
  // arrays are compared on this one.
  double freq =
      11025.0 / 2 * static_cast<double>(k) / static_cast<double>(kBins) * (1 + tone_offset);
  if (freq == 0.0) {
    // The bin second from the bottom when the bins are sorted by magnitude.
    std::array<std::size_t, kBins> order;
    std::iota(order.begin(), order.end(), 0);
    // Stability makes ties predictable: with all magnitudes zero the order stays 0, 1, 2, ..., so
    // order[1] is bin 1 and the result is 5.38 Hz, without tone_offset.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return f.magnitude[a] < f.magnitude[b]; });
    freq = 11025.0 / 2 * static_cast<double>(order[1]) / static_cast<double>(kBins);
  }
  return freq;
}

double Spectrum::magnitude_near(double hz) const {
  if (magnitude.empty() || !(hz_per_bin > 0) || !(hz > 0)) return 0;
  const double bin = std::round(hz / hz_per_bin);
  // The range is checked while bin is still a double, so a huge hz is never cast. With 1025 bins,
  // 1 to 1023 pass and both neighbours exist.
  if (bin < 1 || bin + 1 >= static_cast<double>(magnitude.size())) return 0;
  const auto k = static_cast<std::size_t>(bin);
  return std::max({magnitude[k - 1], magnitude[k], magnitude[k + 1]});
}

double Spectrum::peak_magnitude() const {
  return magnitude.empty() ? 0 : *std::max_element(magnitude.begin(), magnitude.end());
}

double Spectrum::refined_peak() const {
  if (magnitude.size() < 3) return 0;
  // The two end bins are left out so that k - 1 and k + 1 are valid indexes.
  const auto peak = std::max_element(magnitude.begin() + 1, magnitude.end() - 1);
  if (!(*peak > 0)) return 0;
  const auto k = static_cast<std::size_t>(peak - magnitude.begin());
  double offset = 0;
  // The logarithm of 0 is unusable. A peak on the edge of the band has a zero neighbour and keeps
  // its bin centre.
  if (magnitude[k - 1] > 0 && magnitude[k + 1] > 0) {
    const double a = std::log(magnitude[k - 1]), b = std::log(magnitude[k]),
                 c = std::log(magnitude[k + 1]);
    const double curve = a - 2 * b + c;
    // Vertex of the parabola: logarithms 1, 2, 1.5 give curve -1.5 and offset 0.5 * -0.5 / -1.5 =
    // 0.17, towards the stronger neighbour.
    if (curve < 0) offset = std::clamp(0.5 * (a - c) / curve, -0.5, 0.5);
  }
  return (static_cast<double>(k) + offset) * hz_per_bin;
}

double Spectrum::purity(double hz) const {
  if (magnitude.empty() || !(hz_per_bin > 0) || !(hz > 0)) return 0;
  const auto centre = static_cast<long>(std::lround(hz / hz_per_bin));
  double near = 0, total = 0;
  for (std::size_t k = 0; k < magnitude.size(); ++k) {
    const double energy = magnitude[k] * magnitude[k];
    total += energy;
    // Two bins either side cover the main lobe of the Hamming window, so a steady tone keeps
    // nearly all its energy inside.
    if (std::labs(static_cast<long>(k) - centre) <= 2) near += energy;
  }
  return total > 0 ? near / total : 0;
}

bool Detector::matches(const std::vector<double>& tone_array,
                       const std::array<double, kHistoryLength>& history, double tolerance) {
  const std::size_t n = tone_array.size();
  // An empty pattern would match every block; a longer one cannot line up with the history.
  if (n == 0 || n > kHistoryLength) return false;
  // The pattern is aligned with the newest entries: 4 values against a history of 40 compare
  // entries 36 to 39.
  const double* h = history.data() + (kHistoryLength - n);
  for (std::size_t i = 0; i < n; ++i) {
    double d = std::fabs(1 - h[i] / tone_array[i]);
    // A huge deviation also passes, which makes a pattern value of 0 a wildcard: any non-zero
    // entry divided by it is infinite. An entry of 0, as after reset_history, gives NaN there and
    // fails both tests. A quiet marker against 1000 Hz gives about 101, so it matches neither way
    // at ordinary tolerances.
    if (!(d < tolerance || d > 100000)) return false;
  }
  return true;
}

Detector::Result Detector::step(const std::vector<int16_t>& block, long long level,
                                long long threshold, double tone_offset, const ToneTable& table,
                                double now) {
  Result result;
  auto push = [this](double value) {
    // Shifts towards the front, dropping the oldest entry, so that the newest is at the back where
    // matches looks.
    std::move(history_.begin() + 1, history_.end(), history_.begin());
    history_.back() = value;
  };

  if (level <= threshold) {
    // The marker holds the quiet block's place in time; without it, tones on either side of a
    // silence would look adjacent. No set is tested on a quiet block, and the stored spectrum
    // stays that of the last loud one.
    push(kQuiet);
    return result;
  }

  result.above_threshold = true;
  result.freq = estimate(block, tone_offset);
  say(Severity::debug,
      format_decimal(result.freq) + " " + std::to_string(level) + " " + format_decimal(now));
  // Must come before the table is searched, because a pattern's last value is compared with this
  // block.
  push(result.freq);

  table.for_each_active([&](const ToneSet& record) {
    if (matches(record.toneArray, history_, record.toneTolerance)) {
      say(record.description + " Tone Set Found");
      result.matches.push_back(record);
    }
  });
  return result;
}

bool RepeatGuard::new_page(const ToneSet& record, uint64_t block) {
  const auto found = last_.find(record.description);
  const uint64_t pattern = std::max<std::size_t>(record.toneArray.size(), 1);
  // With a pattern of 8 and the last page at block 100, blocks 101 to 107 are repeats and 108 is
  // new. A block number lower than the stored one counts as new, and testing that first keeps the
  // unsigned subtraction from wrapping.
  if (found != last_.end() && block >= found->second && block - found->second < pattern) {
    return false;
  }
  // Only accepted pages move the mark, so a pattern that keeps matching is let through again after
  // its own length.
  last_[record.description] = block;
  return true;
}

}  // namespace halvane
