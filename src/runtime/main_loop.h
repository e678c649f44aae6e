// The main loop's cycle and its timers.
//
// Each cycle fires the timers that are due, yields to the page calls, handles the audio blocks
// the capture thread has written since (the block step; the loop never reads the device), then
// fires the timers that come after the block step. A timer fires when more than its
// interval has passed since it last fired (an interval of 0 or less fires every cycle); its
// work runs on the loop's thread, on a thread the loop owns, or both (thread first). Timers run on
// the monotonic clock, so a step of the wall clock (an NTP correction at boot) holds none of them.
//
// Nothing ends the loop: every step is guarded, its failure printed and the cycle goes on. A
// thread that cannot be started (a task limit, memory pressure) is logged and tried again when
// its timer is next due.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/workers.h"

namespace halvane {

class Clock;

struct LoopTimer {
  std::string name;                  // used in the lines about it
  std::function<double()> interval;  // seconds, read every cycle
  std::function<void()> on_thread;   // work on a new thread (may be empty)
  std::function<void()> on_loop;     // work on the loop's thread (may be empty)
  bool due_at_once = false;          // fires in the first cycle instead of one interval on
  bool after_read = false;           // fires after the block instead of before the yield
  std::function<bool()> enabled;     // when set and false, the timer is skipped
};

class MainLoop {
 public:
  struct Steps {
    std::function<void()> yield;       // serves page calls for the loop's yield
    std::function<void()> block;       // reads and handles one block
    std::function<void()> cycle_done;  // after every cycle (watchdog, service manager)
  };
  using ThreadStarter = std::function<void(std::function<void()>)>;

  // `start_thread` starts its argument on a new thread and throws when it cannot; by default
  // the loop's own worker set runs it (workers()).
  MainLoop(Steps steps, const Clock& clock, ThreadStarter start_thread = {});

  // The owner of the timers' threads, named after their timers: the orderly exit joins it with
  // a deadline (WorkerSet::join); its destruction waits at most 2 s.
  WorkerSet& workers() { return workers_; }

  // Timers are added before the first cycle; they fire in the order added.
  void add_timer(LoopTimer timer);
  void cycle();

 private:
  struct Timer {
    LoopTimer job;
    double last = 0;
  };
  void fire_due(bool after_read);
  void fire(Timer& timer);

  Steps steps_;
  const Clock& clock_;
  ThreadStarter start_thread_;
  std::vector<Timer> timers_;
  WorkerSet workers_{"main loop timers"};
};

}  // namespace halvane
