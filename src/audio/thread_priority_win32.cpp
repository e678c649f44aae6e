/*
 * Gives the calling thread the time-critical priority, and reports "normal" when Windows refuses.
 */
#include <windows.h>

#include "audio/thread_priority.h"

namespace halvane {

std::string raise_thread_priority() {
  if (::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
    return "time critical";
  }
  return "normal";
}

}  // namespace halvane
