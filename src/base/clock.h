// The time sources, behind an interface so that timing logic can be tested with a fake clock.
//
// now() is the wall clock: alert times, file names, messages and everything compared across
// instances use it. monotonic() never jumps with the wall clock (an NTP correction at boot on a
// board without a real-time clock can step the wall clock by hours): every duration, timer and
// back-off uses it. Its zero point means nothing; only differences do.
#pragma once

namespace halvane {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch, with microseconds.
  virtual double now() const = 0;
  // Seconds on a clock that only moves forward.
  virtual double monotonic() const = 0;
};

// The real clocks.
Clock& system_clock();

// Seconds on the monotonic clock (CLOCK_MONOTONIC).
double monotonic_seconds();

}  // namespace halvane
