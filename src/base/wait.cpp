#include "base/wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A pump cycle shorter than this is followed by a short wait, so that a pump with nothing to
// do does not turn the wait into a busy loop.
constexpr auto kMinPumpCycle = std::chrono::milliseconds(10);

struct WaitState {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

WaitState& state() {
  static WaitState s;
  return s;
}

std::atomic<bool> stop_flag{false};
thread_local bool main_loop_thread = false;
thread_local std::function<void()> main_loop_pump;
thread_local bool inside_pump = false;

// Blocks until the deadline or a stop request.
void plain_wait_until(SteadyClock::time_point deadline) {
  WaitState& s = state();
  std::unique_lock lock(s.mutex);
  s.wake.wait_until(lock, deadline, [&s] { return s.stop; });
}

SteadyClock::time_point deadline_after(double seconds) {
  // Anything beyond a year is treated as a year: the process is stopped long before.
  double capped = std::min(seconds, 365.0 * 86400.0);
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(capped));
}

struct PumpGuard {
  PumpGuard() { inside_pump = true; }
  ~PumpGuard() { inside_pump = false; }
  PumpGuard(const PumpGuard&) = delete;
  PumpGuard& operator=(const PumpGuard&) = delete;
};

}  // namespace

void wait_sec(double seconds) {
  // "not more than zero" also catches NaN.
  if (!(seconds > 0.0) || stop_requested()) return;
  const SteadyClock::time_point deadline = deadline_after(seconds);

  if (!main_loop_thread || inside_pump || !main_loop_pump) {
    plain_wait_until(deadline);
    return;
  }

  // On the main-loop thread: keep the loop cycling until the time has passed. A wait made from
  // inside a cycle (a page call) does not start a nested cycle but waits plainly.
  while (!stop_requested() && SteadyClock::now() < deadline) {
    const SteadyClock::time_point cycle_start = SteadyClock::now();
    {
      PumpGuard guard;
      main_loop_pump();
    }
    const SteadyClock::time_point cycle_end = SteadyClock::now();
    if (cycle_end - cycle_start < kMinPumpCycle) {
      plain_wait_until(std::min(deadline, cycle_start + kMinPumpCycle));
    }
  }
}

void request_stop() {
  WaitState& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.stop = true;
    stop_flag.store(true);
  }
  s.wake.notify_all();
}

bool stop_requested() { return stop_flag.load(); }

void reset_stop_for_tests() {
  WaitState& s = state();
  std::lock_guard lock(s.mutex);
  s.stop = false;
  stop_flag.store(false);
}

void mark_main_loop_thread(std::function<void()> pump) {
  main_loop_thread = true;
  main_loop_pump = std::move(pump);
}

bool on_main_loop_thread() { return main_loop_thread; }

}  // namespace halvane
