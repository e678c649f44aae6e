// The stall watchdog: notices when the program stops making progress where it must.
//
// The watched thread says what it is doing and how long that may take (expect); the watchdog's
// own thread checks twice a second and, once the time has passed without a new expect, calls
// the stall handler once with the activity and the seconds it has taken. The program runs two:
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

  StallWatchdog(const Clock& clock, Handler on_stall, double poll_seconds = 0.5);
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // Starts the watchdog's thread; throws std::system_error when it cannot be started.
  void start();
  void stop();

  void expect(const std::string& activity, double limit_seconds);
  void idle();

 private:
  void run();

  const Clock& clock_;
  Handler on_stall_;
  const double poll_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool watching_ = false;
  bool fired_ = false;
  std::string activity_;
  double since_ = 0;
  double deadline_ = 0;
  std::thread thread_;
};

// Runs `work` on a thread of its own and waits for it up to `seconds`; true when it finished
// in time. Work that outlasts the wait goes on alone (the caller must not share anything with
// it that dies first).
bool run_bounded(double seconds, std::function<void()> work);

}  // namespace halvane
