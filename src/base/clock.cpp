/*
 * Supplies the real clocks: one shared SystemClock, made on first use, forwards to now_seconds()
 * and monotonic_seconds().
 */
#include "base/clock.h"

#include <time.h>

#include "base/format.h"

namespace halvane {
namespace {

class SystemClock final : public Clock {
 public:
  double now() const override { return now_seconds(); }
  double monotonic() const override { return monotonic_seconds(); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

double monotonic_seconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 500000000 ns give 2.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace halvane
