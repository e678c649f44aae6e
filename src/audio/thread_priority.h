// Raising the calling thread's scheduling priority, for the capture thread: a read that waits
// behind other threads loses audio. On Linux the thread asks for real-time round-robin
// scheduling low in the real-time range (above every normal thread, below the audio server's
// own) and, where that is refused, a higher nice value. On Windows it takes the highest priority
// of its process's class (THREAD_PRIORITY_TIME_CRITICAL), which stays below the real-time class
// the audio service runs in. Where everything is refused the thread keeps its priority.
#pragma once

#include <string>

namespace halvane {

// Returns what the thread got: "SCHED_RR <priority>", "nice <value>", "time critical" or
// "normal" when nothing was granted.
std::string raise_thread_priority();

}  // namespace halvane
