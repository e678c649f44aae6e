// Calls queued for the main-loop thread.
//
// Page calls that touch the capture stream or the readouts run on the main-loop thread, one at
// a time and only between two block reads: other threads post them here, and the main loop
// runs them during its 0.05 s yield. A call that must wait for slow work runs that work on a
// worker thread and posts its answer, so no call keeps the loop from its next read.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace halvane {

class CallQueue {
 public:
  void post(std::function<void()> call);
  // Runs queued calls as they arrive until `seconds` have passed (or stop is requested).
  void run_for(double seconds);
  // Runs the calls already queued, without waiting.
  void run_pending();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
};

CallQueue& main_loop_calls();

}  // namespace halvane
