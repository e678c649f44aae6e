#include "base/clock.h"

#include "base/format.h"

namespace halvane {
namespace {

class SystemClock final : public Clock {
 public:
  double now() const override { return now_seconds(); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace halvane
