// Test tones as 16-bit samples, the loudness of a stretch of samples and its strongest
// frequency.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace halvane::test_support {

// `samples` samples of a sine at `hz` and `amplitude`, sampled `rate` times per second and
// rounded to the nearest step. The default is one detector block at the capture rate.
inline std::vector<int16_t> sine(double hz, double amplitude = 8000, std::size_t samples = 2048,
                                 int rate = 11025) {
  std::vector<int16_t> out(samples);
  for (std::size_t n = 0; n < samples; ++n) {
    out[n] = static_cast<int16_t>(std::lround(
        amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) / rate)));
  }
  return out;
}

// `seconds` of a sine at `hz`, sampled `rate` times per second.
inline std::vector<int16_t> tone(double hz, double seconds, int rate, double amplitude = 8000) {
  return sine(hz, amplitude, static_cast<std::size_t>(seconds * rate), rate);
}

// The largest magnitude among `samples` (0 for none).
inline int peak(const std::vector<int16_t>& samples) {
  int largest = 0;
  for (int16_t s : samples) largest = std::max(largest, std::abs(static_cast<int>(s)));
  return largest;
}

// The frequency between 100 and 3000 Hz with the most energy in `samples` taken `rate` times a
// second (1 Hz steps, Goertzel's recurrence).
inline double dominant_frequency(const std::vector<int16_t>& samples, int rate = 11025) {
  double best_power = -1;
  double best = 0;
  for (double f = 100; f <= 3000; f += 1) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * f / rate);
    double s1 = 0, s2 = 0;
    for (int16_t x : samples) {
      const double s0 = x + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    if (power > best_power) {
      best_power = power;
      best = f;
    }
  }
  return best;
}

}  // namespace halvane::test_support
