// The time source, behind an interface so that timing logic can be tested with a fake clock.
#pragma once

namespace halvane {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch, with microseconds.
  virtual double now() const = 0;
};

// The real wall clock.
Clock& system_clock();

}  // namespace halvane
