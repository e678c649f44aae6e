// A reading that costs system calls or a query (the disk's free space, the outbox's counts),
// taken again only once the last one is `period` seconds old on the monotonic clock: get()
// returns the last reading until then. The first get() reads. A read that throws leaves the
// last reading and its age as they were, so the next get() tries again. One caller at a time.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace halvane {

template <typename T>
class Throttled {
 public:
  Throttled(const Clock& clock, double period, std::function<T()> read)
      : clock_(&clock), period_(period), read_(std::move(read)) {}

  const T& get() {
    const double now = clock_->monotonic();
    if (!value_ || now - read_at_ >= period_) {
      value_ = read_();
      read_at_ = now;
    }
    return *value_;
  }

 private:
  const Clock* clock_;
  double period_;
  std::function<T()> read_;
  std::optional<T> value_;
  double read_at_ = 0;
};

}  // namespace halvane
