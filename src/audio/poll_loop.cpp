/*
 * Waits for the library's I/O, timer and deferred events and dispatches them. The static functions
 * registered in the constructor only edit events and the loop's state; iterate() does the waiting
 * and runs the callbacks. Each event is a separate heap object owned by one of the lists, so the
 * pointer given to the library stays valid when a list grows or is reordered. Freeing marks an
 * event dead and sets has_dead_, and reap() deletes it later. The count enabled_defers_ must match
 * the live, enabled deferred events, since it decides whether iterate() polls.
 */
#include "audio/poll_loop.h"

#include <poll.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

// The library's opaque event types, defined here. `dead`: freed, waiting to be reaped.
struct pa_io_event {
  // The free functions receive the event without the interface, so this is their way back to the
  // loop. io_new() fills the first five fields by position: keep their order.
  halvane::PollLoop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t callback;
  void* userdata;
  pa_io_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct pa_time_event {
  halvane::PollLoop* loop;
  int64_t due_us;  // monotonic microseconds; negative: disabled
  timeval tv;      // as the library gave it, handed back to the callback
  pa_time_event_cb_t callback;
  void* userdata;
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct pa_defer_event {
  halvane::PollLoop* loop;
  bool enabled;
  pa_defer_event_cb_t callback;
  void* userdata;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

namespace halvane {
namespace {

// Set in tv_usec by the library (pa_timeval_rtstore) when a time is on the monotonic clock
// rather than the wall clock.
constexpr suseconds_t kMonotonicBit = suseconds_t{1} << 30;
// Seconds. The cap keeps the conversion to integer microseconds in range, even for an infinite
// timeout.
constexpr double kLongestWait = 3600.0;

int64_t clock_us(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A time from the library in monotonic microseconds; -1 for none (a disabled timer).
int64_t due_from(const timeval* tv) {
  if (tv == nullptr) return -1;
  if ((tv->tv_usec & kMonotonicBit) != 0) {
    // With the bit removed, 5 s and kMonotonicBit + 250 give 5000250.
    return static_cast<int64_t>(tv->tv_sec) * 1000000 + (tv->tv_usec & ~kMonotonicBit);
  }
  const int64_t wall = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec;
  // Converted once, so later steps of the wall clock do not move the timer. Due at wall 10.5 s,
  // with the wall clock at 10.0 s and the monotonic one at 3.0 s, gives 3.5 s. A time long past
  // becomes 0, because a negative value would mean disabled.
  return std::max<int64_t>(0, wall - clock_us(CLOCK_REALTIME) + clock_us(CLOCK_MONOTONIC));
}

short poll_flags(pa_io_event_flags_t events) {
  return static_cast<short>(
      ((events & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((events & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
      ((events & PA_IO_EVENT_HANGUP) ? POLLHUP : 0) | ((events & PA_IO_EVENT_ERROR) ? POLLERR : 0));
}

// POLLNVAL (a descriptor that is not open) is reported as an error, so the event's owner hears of
// it.
pa_io_event_flags_t event_flags(short revents) {
  return static_cast<pa_io_event_flags_t>(
      ((revents & POLLIN) ? PA_IO_EVENT_INPUT : 0) |
      ((revents & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
      ((revents & POLLHUP) ? PA_IO_EVENT_HANGUP : 0) |
      ((revents & (POLLERR | POLLNVAL)) ? PA_IO_EVENT_ERROR : 0));
}

template <typename E>
std::size_t count_alive(const std::vector<std::unique_ptr<E>>& events) {
  return static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [](const std::unique_ptr<E>& e) { return !e->dead; }));
}

// Moves the dead events of `from` to the end of `to`, keeping the order of the rest.
template <typename E>
void move_dead(std::vector<std::unique_ptr<E>>& from, std::vector<std::unique_ptr<E>>& to) {
  auto first_dead = std::stable_partition(from.begin(), from.end(),
                                          [](const std::unique_ptr<E>& e) { return !e->dead; });
  std::move(first_dead, from.end(), std::back_inserter(to));
  // The moved-from pointers are null and must go before anything dereferences the list's elements.
  from.erase(first_dead, from.end());
}

template <typename E>
void mark_all_dead(std::vector<std::unique_ptr<E>>& events) {
  for (auto& e : events) e->dead = true;
}

}  // namespace

PollLoop::PollLoop() {
  // The functions that make events, and quit(), recover the loop from this pointer.
  api_.userdata = this;
  api_.io_new = &PollLoop::io_new;
  api_.io_enable = &PollLoop::io_enable;
  api_.io_free = &PollLoop::io_free;
  api_.io_set_destroy = &PollLoop::io_set_destroy;
  api_.time_new = &PollLoop::time_new;
  api_.time_restart = &PollLoop::time_restart;
  api_.time_free = &PollLoop::time_free;
  api_.time_set_destroy = &PollLoop::time_set_destroy;
  api_.defer_new = &PollLoop::defer_new;
  api_.defer_enable = &PollLoop::defer_enable;
  api_.defer_free = &PollLoop::defer_free;
  api_.defer_set_destroy = &PollLoop::defer_set_destroy;
  api_.quit = &PollLoop::quit;
}

PollLoop::~PollLoop() {
  // A destroy callback may make new events; those are freed in the next round.
  while (!io_.empty() || !time_.empty() || !defer_.empty()) {
    mark_all_dead(io_);
    mark_all_dead(time_);
    mark_all_dead(defer_);
    // Marking the events dead directly bypasses defer_free(), which otherwise keeps this count.
    enabled_defers_ = 0;
    // Without this reap() would return at once and the loop would never end.
    has_dead_ = true;
    reap();
  }
}

std::size_t PollLoop::io_count() const { return count_alive(io_); }
std::size_t PollLoop::time_count() const { return count_alive(time_); }
std::size_t PollLoop::defer_count() const { return count_alive(defer_); }

int64_t PollLoop::now_us() { return clock_us(CLOCK_MONOTONIC); }

int PollLoop::iterate(double timeout_seconds) {
  // A nested call would rebuild fds_ and polled_ under run_io() and reap events whose callbacks
  // are still running.
  if (dispatching_) {
    errno = EDEADLK;
    return -1;
  }
  dispatching_ = true;
  int ran = 0;
  if (enabled_defers_ > 0) {
    ran = run_defers();
  } else {
    fds_.clear();
    polled_.clear();
    for (const auto& e : io_) {
      if (e->dead) continue;
      // Entry i of fds_ and entry i of polled_ belong together; run_io() relies on it.
      fds_.push_back({e->fd, poll_flags(e->events), 0});
      polled_.push_back(e.get());
    }
    const double seconds = timeout_seconds > 0 ? std::min(timeout_seconds, kLongestWait) : 0.0;
    int64_t wait_us = static_cast<int64_t>(seconds * 1e6);
    const int64_t now = now_us();
    for (const auto& e : time_) {
      // With a 0.5 s timeout, a timer due in 20 ms shortens the wait to 20000; an overdue one
      // makes it 0.
      if (!e->dead && e->due_us >= 0)
        wait_us = std::min(wait_us, std::max<int64_t>(0, e->due_us - now));
    }
    const timespec wait{static_cast<time_t>(wait_us / 1000000),
                        static_cast<long>(wait_us % 1000000) * 1000};
    int ready = ppoll(fds_.data(), static_cast<nfds_t>(fds_.size()), &wait, nullptr);
    if (ready < 0) {
      if (errno != EINTR) {
        // Left set, this would make each later call fail with EDEADLK.
        dispatching_ = false;
        return -1;
      }
      // A signal ended the wait early: no descriptor counts as ready, but due timers still run.
      ready = 0;
    }
    // The clock is read again because time passed in ppoll(); the earlier value would miss the
    // timer that ended the wait.
    ran = run_timers(now_us());
    if (ready > 0) ran += run_io();
  }
  // Only now are no raw event pointers in use by the dispatch. dispatching_ is still set, so
  // destroy callbacks cannot call iterate() either.
  reap();
  dispatching_ = false;
  return ran;
}

int PollLoop::run_defers() {
  int ran = 0;
  // Events made by a callback wait for the next iteration.
  const std::size_t n = defer_.size();
  // Goes by index because a callback may add events and reallocate the list, which would
  // invalidate iterators.
  for (std::size_t i = 0; i < n; ++i) {
    pa_defer_event* e = defer_[i].get();
    if (e->dead || !e->enabled) continue;
    e->callback(&api_, e, e->userdata);
    ++ran;
  }
  return ran;
}

int PollLoop::run_timers(int64_t now) {
  int ran = 0;
  const std::size_t n = time_.size();
  for (std::size_t i = 0; i < n; ++i) {
    pa_time_event* e = time_[i].get();
    if (e->dead || e->due_us < 0 || e->due_us > now) continue;
    // Must precede the callback, or it would wipe out a restart made there.
    e->due_us = -1;  // fires once; the callback may restart it
    e->callback(&api_, e, &e->tv, e->userdata);
    ++ran;
  }
  return ran;
}

int PollLoop::run_io() {
  int ran = 0;
  for (std::size_t i = 0; i < fds_.size(); ++i) {
    pa_io_event* e = polled_[i];
    // An earlier callback, even a timer's, may have freed this event; it is not deleted yet, so
    // reading `dead` is valid.
    if (fds_[i].revents == 0 || e->dead) continue;
    e->callback(&api_, e, e->fd, event_flags(fds_[i].revents), e->userdata);
    ++ran;
  }
  return ran;
}

void PollLoop::reap() {
  // Destroy callbacks may free further events: reaped in the next round.
  while (has_dead_) {
    // Cleared before the destroy callbacks, so that a free inside one sets it again and brings
    // another round.
    has_dead_ = false;
    std::vector<std::unique_ptr<pa_io_event>> io;
    std::vector<std::unique_ptr<pa_time_event>> time;
    std::vector<std::unique_ptr<pa_defer_event>> defer;
    // Taking the dead out first lets destroy callbacks add events to the member lists without
    // disturbing the loops below. The objects are deleted at the end of the round.
    move_dead(io_, io);
    move_dead(time_, time);
    move_dead(defer_, defer);
    for (auto& e : io) {
      if (e->destroy != nullptr) e->destroy(&api_, e.get(), e->userdata);
    }
    for (auto& e : time) {
      if (e->destroy != nullptr) e->destroy(&api_, e.get(), e->userdata);
    }
    for (auto& e : defer) {
      if (e->destroy != nullptr) e->destroy(&api_, e.get(), e->userdata);
    }
  }
}

pa_io_event* PollLoop::io_new(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                              pa_io_event_cb_t cb, void* userdata) {
  auto* loop = static_cast<PollLoop*>(api->userdata);
  loop->io_.push_back(
      std::unique_ptr<pa_io_event>(new pa_io_event{loop, fd, events, cb, userdata}));
  return loop->io_.back().get();
}

void PollLoop::io_enable(pa_io_event* e, pa_io_event_flags_t events) {
  // Takes effect at the next poll, since fds_ holds a copy of the flags.
  if (!e->dead) e->events = events;
}

// Freeing an event twice is tolerated (the second time does nothing).
void PollLoop::io_free(pa_io_event* e) {
  if (e->dead) return;
  e->dead = true;
  e->loop->has_dead_ = true;
}

void PollLoop::io_set_destroy(pa_io_event* e, pa_io_event_destroy_cb_t cb) { e->destroy = cb; }

pa_time_event* PollLoop::time_new(pa_mainloop_api* api, const struct timeval* tv,
                                  pa_time_event_cb_t cb, void* userdata) {
  auto* loop = static_cast<PollLoop*>(api->userdata);
  loop->time_.push_back(std::unique_ptr<pa_time_event>(
      new pa_time_event{loop, due_from(tv), tv != nullptr ? *tv : timeval{}, cb, userdata}));
  return loop->time_.back().get();
}

void PollLoop::time_restart(pa_time_event* e, const struct timeval* tv) {
  if (e->dead) return;
  // A null time disables the timer and leaves the old `tv` in place.
  e->due_us = due_from(tv);
  if (tv != nullptr) e->tv = *tv;
}

void PollLoop::time_free(pa_time_event* e) {
  if (e->dead) return;
  e->dead = true;
  e->loop->has_dead_ = true;
}

void PollLoop::time_set_destroy(pa_time_event* e, pa_time_event_destroy_cb_t cb) {
  e->destroy = cb;
}

pa_defer_event* PollLoop::defer_new(pa_mainloop_api* api, pa_defer_event_cb_t cb, void* userdata) {
  auto* loop = static_cast<PollLoop*>(api->userdata);
  loop->defer_.push_back(
      std::unique_ptr<pa_defer_event>(new pa_defer_event{loop, true, cb, userdata}));
  // Deferred events start enabled, so the next iteration runs this one instead of polling.
  ++loop->enabled_defers_;
  return loop->defer_.back().get();
}

void PollLoop::defer_enable(pa_defer_event* e, int enable) {
  // Comparing truth values means that enabling twice, say with 1 and then 5, counts once.
  if (e->dead || e->enabled == (enable != 0)) return;
  e->enabled = enable != 0;
  e->loop->enabled_defers_ += e->enabled ? 1 : -1;
}

void PollLoop::defer_free(pa_defer_event* e) {
  if (e->dead) return;
  // A disabled event has already left the count.
  if (e->enabled) --e->loop->enabled_defers_;
  e->enabled = false;
  e->dead = true;
  e->loop->has_dead_ = true;
}

void PollLoop::defer_set_destroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb) {
  e->destroy = cb;
}

void PollLoop::quit(pa_mainloop_api* api, int value) {
  auto* loop = static_cast<PollLoop*>(api->userdata);
  // Only recorded: iterate() does not look at it, so whoever runs the loop must check
  // quit_requested().
  loop->quit_requested_ = true;
  loop->quit_value_ = value;
}

}  // namespace halvane
