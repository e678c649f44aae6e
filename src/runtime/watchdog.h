// The stall watchdog: notices when the program stops making progress where it must.
//
// The watched thread says what it is doing and how long that may take (expect); the watchdog's
// own thread sleeps until that deadline and, once the time has passed without a new expect,
// calls the stall handler once with the activity and the seconds it has taken. An expect that
// only moves the deadline later (the steady case: a new cycle, a new read) does not wake it:
// it wakes at the old deadline, sees the new one and sleeps on, so it wakes about once per
// limit, not per expect. An expect that brings the deadline sooner than the thread sleeps to
// (the first after idle() or after a stall, a shorter limit) wakes it, and so does stop(). The
// longest sleep bounds every sleep: a clock that is not the system's (a test's fake clock)
// moves without waking anyone, so the thread looks at it at least that often. The program runs two:
// one for the main loop, which expects a new cycle every few seconds, and one for the capture
// thread, which expects a new read every few seconds (a block takes 0.19 s); start-up expects
// the audio library to list and open its devices. A read that never returns (an audio driver or
// plugin deadlock, a USB device pulled) therefore ends in the handler, which restarts the program,
// instead of leaving the monitor deaf. idle() watches nothing.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace halvane {

class Clock;

class StallWatchdog {
 public:
  using Handler = std::function<void(const std::string& activity, double seconds)>;

  // `longest_sleep`: seconds.
  StallWatchdog(const Clock& clock, Handler on_stall, double longest_sleep = 60);
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // Starts the watchdog's thread; throws std::system_error when it cannot be started.
  void start();
  void stop();

  void expect(const std::string& activity, double limit_seconds);
  void idle();
  // Times the thread woke so far (tests).
  long wakeups() const;

 private:
  void run();

  const Clock& clock_;
  Handler on_stall_;
  const double longest_sleep_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool watching_ = false;
  bool fired_ = false;
  std::string activity_;
  double since_ = 0;
  double deadline_ = 0;
  // The clock's time the thread sleeps until (infinity: only until woken or the longest sleep).
  double sleeping_until_ = 0;
  long wakeups_ = 0;
  std::thread thread_;
};

// Runs `work` on a thread of its own and waits for it up to `seconds`; true when it finished
// in time. Work that outlasts the wait goes on alone (the caller must not share anything with
// it that dies first).
bool run_bounded(double seconds, std::function<void()> work);

}  // namespace halvane
