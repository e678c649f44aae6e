/*
 * A StallWatchdog thread sleeps until the current deadline and calls the handler when that passes
 * without a new expect. expect and idle only change fields guarded by mutex_; the thread reads
 * them again after each wake-up, so an early wake just leads to another sleep. run_bounded is
 * separate: it starts work on a worker thread and waits a limited time for it.
 */
#include "runtime/watchdog.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/trace.h"
#include "base/workers.h"

namespace halvane {

namespace {

// Past the deadline by this much when the sleep ends, so that it has passed on waking.
constexpr double kPastDeadline = 0.001;

}  // namespace

StallWatchdog::StallWatchdog(const Clock& clock, Handler on_stall, double longest_sleep)
    : clock_(clock), on_stall_(std::move(on_stall)), longest_sleep_(longest_sleep) {}

StallWatchdog::~StallWatchdog() { stop(); }

void StallWatchdog::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void StallWatchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The handler runs on the watchdog's own thread, which cannot join itself, so a stop from there
  // only sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void StallWatchdog::expect(const std::string& activity, double limit_seconds) {
  const double now = clock_.monotonic();
  bool sooner = false;
  {
    std::lock_guard lock(mutex_);
    activity_ = activity;
    watching_ = true;
    fired_ = false;
    deadline_ = now + limit_seconds;
    since_ = now;
    // While the thread is awake sleeping_until_ is 0 and no wake-up is sent: it reads the new
    // deadline itself before it sleeps again.
    sooner = deadline_ < sleeping_until_;
  }
  if (sooner) wake_.notify_all();
}

long StallWatchdog::wakeups() const {
  std::lock_guard lock(mutex_);
  return wakeups_;
}

void StallWatchdog::idle() {
  std::lock_guard lock(mutex_);
  watching_ = false;
}

void StallWatchdog::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const bool armed = watching_ && !fired_;
    const double now = clock_.monotonic();
    if (!armed || now <= deadline_) {
      // Until the deadline (the sleep ends on a stop or an expect that brings it sooner).
      sleeping_until_ = armed ? deadline_ : std::numeric_limits<double>::infinity();
      // With 5 s left the sleep is 5.001 s; with 300 s left and a longest sleep of 60 s it is 60
      // s.
      const double sleep =
          armed ? std::min(deadline_ - now + kPastDeadline, longest_sleep_) : longest_sleep_;
      wake_.wait_for(lock, std::chrono::duration<double>(sleep));
      sleeping_until_ = 0;
      ++wakeups_;
      continue;
    }
    fired_ = true;
    const std::string activity = activity_;
    const double seconds = now - since_;
    // Unlocked, so that expect, idle and stop can be called while the handler runs.
    lock.unlock();
    try {
      on_stall_(activity, seconds);
    } catch (const std::exception& e) {
      print_trace("stall watchdog", e);
    }
    lock.lock();
  }
}

bool run_bounded(double seconds, std::function<void()> work) {
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  // The work that outlives its bound goes on by itself; the set reaps it at a later start.
  static auto* workers = new WorkerSet("bounded work");
  // Shared ownership keeps the mutex and the flag alive for work that ends after this call has
  // returned.
  auto state = std::make_shared<State>();
  try {
    workers->start("bounded work", [state, work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& e) {
        print_trace("bounded work", e);
      }
      {
        std::lock_guard lock(state->mutex);
        state->done = true;
      }
      state->done_cv.notify_all();
    });
  } catch (const std::exception& e) {
    print_trace("bounded work", e);
    return false;
  }
  std::unique_lock lock(state->mutex);
  return state->done_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return state->done; });
}

}  // namespace halvane
