// Test tones as 16-bit samples, and the loudness of a stretch of samples.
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

}  // namespace halvane::test_support
