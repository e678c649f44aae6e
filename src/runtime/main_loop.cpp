/*
 * Runs one cycle of guarded steps and fires timers around them. cycle calls fire_due twice, before
 * the yield and after the block, and each call fires only the timers of its phase; fire then
 * starts the thread work and runs the loop work. Exceptions stop at guarded, so a failing step
 * does not keep the next from running.
 */
#include "runtime/main_loop.h"

#include <limits>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/trace.h"

namespace halvane {
namespace {

template <class F>
void guarded(const std::string& what, F&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    print_trace(what, e);
  } catch (...) {
    print_current_trace(what);
  }
}

}  // namespace

MainLoop::MainLoop(Steps steps, const Clock& clock, ThreadStarter start_thread)
    : steps_(std::move(steps)), clock_(clock), start_thread_(std::move(start_thread)) {}

void MainLoop::add_timer(LoopTimer timer) {
  const double now = clock_.monotonic();
  // Minus infinity makes the elapsed time infinite, which exceeds any finite interval.
  const double last = timer.due_at_once ? -std::numeric_limits<double>::infinity() : now;
  timers_.push_back(Timer{std::move(timer), last});
}

void MainLoop::fire(Timer& timer) {
  const LoopTimer& job = timer.job;
  if (job.on_thread) {
    try {
      // Copied so that the thread holds its own work and name, not references into timers_.
      auto work = job.on_thread;
      const std::string name = job.name;
      if (start_thread_) {
        start_thread_([work, name] { guarded(name, work); });
      } else {
        workers_.start(name, [work, name] { guarded(name, work); });
      }
    } catch (const std::exception& e) {
      // Caught here, so the loop work below still runs and the timer waits its interval before the
      // next try.
      print_trace("starting the " + job.name + " thread", e);
      say(Severity::warning,
          "could not start a thread for the " + job.name + " - it is tried again when next due");
    }
  }
  if (job.on_loop) guarded(job.name, job.on_loop);
}

void MainLoop::fire_due(bool after_read) {
  for (Timer& timer : timers_) {
    if (timer.job.after_read != after_read) continue;
    guarded(timer.job.name, [&] {
      if (timer.job.enabled && !timer.job.enabled()) return;
      const double now = clock_.monotonic();
      // "Not more than" also lets a NaN interval fire, like an interval of 0 or less.
      if (!(now - timer.last <= timer.job.interval())) {
        fire(timer);
        // Uses the time read before the work, so the work's own duration counts towards the
        // interval.
        timer.last = now;
      }
    });
  }
}

void MainLoop::cycle() {
  fire_due(false);
  if (steps_.yield) guarded("page calls", steps_.yield);
  if (steps_.block) guarded("reading and detecting a block", steps_.block);
  fire_due(true);
  if (steps_.cycle_done) guarded("main loop", steps_.cycle_done);
}

}  // namespace halvane
