/*
 * Breaks times down with the reentrant POSIX calls, filling a local first so that a failure leaves
 * the caller's value untouched.
 */
#include "base/calendar.h"

#include <time.h>

namespace halvane {

bool local_calendar(std::time_t seconds, std::tm& out) {
  std::tm result{};
  if (localtime_r(&seconds, &result) == nullptr) return false;
  out = result;
  return true;
}

bool utc_calendar(std::time_t seconds, std::tm& out) {
  std::tm result{};
  if (gmtime_r(&seconds, &result) == nullptr) return false;
  out = result;
  return true;
}

}  // namespace halvane
