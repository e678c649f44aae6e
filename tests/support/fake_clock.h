// A clock that stands still until a test sets it or moves it on. Safe to read and move from
// several threads at once. advance() moves both clocks; step_wall() moves only the wall clock,
// as an NTP correction would.
#pragma once

#include <atomic>

#include "base/clock.h"

namespace halvane::test_support {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double start = 0) : now_(start) {}
  double now() const override { return now_.load(); }
  double monotonic() const override { return now_.load() - wall_offset_.load(); }
  void set(double seconds) { now_.store(seconds); }
  void advance(double seconds) { now_.fetch_add(seconds); }
  void step_wall(double seconds) {
    wall_offset_.fetch_add(seconds);
    now_.fetch_add(seconds);
  }

 private:
  std::atomic<double> now_;
  std::atomic<double> wall_offset_{0};
};

}  // namespace halvane::test_support
