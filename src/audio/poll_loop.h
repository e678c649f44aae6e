// A main loop for PulseAudio's client library that one thread runs by calling iterate().
//
// It implements the library's main-loop interface (pa_mainloop_api): I/O events on descriptors,
// timers and deferred events, all waited for in one ppoll() per iteration. Unlike the library's
// own pa_mainloop it has no wake-up pipe: only the thread that calls iterate() uses the loop (the
// library calls back into it from that thread only), so nothing ever needs to interrupt a wait,
// and enabling or disabling an event costs no system call.
//
// One iteration: when a deferred event is enabled, it runs the enabled deferred events and does
// not poll (as pa_mainloop does: deferred work comes before waiting); otherwise it polls the
// enabled descriptors until one is ready, the first enabled timer is due or the timeout passes,
// then runs the due timers (a timer fires once and is disabled until restarted) and the ready
// descriptors. iterate() returns how many callbacks it ran, so 0 means nothing happened.
//
// Timers take the library's times: wall-clock microseconds, or monotonic ones when tv_usec
// carries the library's real-time bit; both are kept on the monotonic clock. An event freed
// while the loop dispatches (from its own callback or another's) is only marked dead and is
// never called again; dead events are reaped after the dispatch, and reaping runs the event's
// destroy callback, once. Destroying the loop frees every event left, running their destroy
// callbacks. Not thread-safe; iterate() must not be called from a callback.
#pragma once

#include <poll.h>
#include <pulse/mainloop-api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace halvane {

class PollLoop {
 public:
  PollLoop();
  ~PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // The interface to hand to pa_context_new(); valid while the loop lives.
  pa_mainloop_api* api() { return &api_; }

  // One iteration, waiting up to `timeout_seconds` (0: only what is ready now; clamped to
  // [0, 3600]). Returns the number of callbacks run, or -1 when the poll failed (errno tells).
  int iterate(double timeout_seconds);

  // Whether a user of the interface asked the loop to quit, and with which value.
  bool quit_requested() const { return quit_requested_; }
  int quit_value() const { return quit_value_; }

  // Events alive (not freed), for tests.
  std::size_t io_count() const;
  std::size_t time_count() const;
  std::size_t defer_count() const;

 private:
  int run_defers();
  int run_timers(int64_t now);
  int run_io();
  void reap();
  static int64_t now_us();

  // Interface functions (pa_mainloop_api's members).
  static pa_io_event* io_new(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                             pa_io_event_cb_t cb, void* userdata);
  static void io_enable(pa_io_event* e, pa_io_event_flags_t events);
  static void io_free(pa_io_event* e);
  static void io_set_destroy(pa_io_event* e, pa_io_event_destroy_cb_t cb);
  static pa_time_event* time_new(pa_mainloop_api* api, const struct timeval* tv,
                                 pa_time_event_cb_t cb, void* userdata);
  static void time_restart(pa_time_event* e, const struct timeval* tv);
  static void time_free(pa_time_event* e);
  static void time_set_destroy(pa_time_event* e, pa_time_event_destroy_cb_t cb);
  static pa_defer_event* defer_new(pa_mainloop_api* api, pa_defer_event_cb_t cb, void* userdata);
  static void defer_enable(pa_defer_event* e, int enable);
  static void defer_free(pa_defer_event* e);
  static void defer_set_destroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb);
  static void quit(pa_mainloop_api* api, int value);

  pa_mainloop_api api_{};
  std::vector<std::unique_ptr<pa_io_event>> io_;
  std::vector<std::unique_ptr<pa_time_event>> time_;
  std::vector<std::unique_ptr<pa_defer_event>> defer_;
  // The descriptors of the last poll and the I/O event of each.
  std::vector<pollfd> fds_;
  std::vector<pa_io_event*> polled_;
  int enabled_defers_ = 0;
  bool has_dead_ = false;
  bool dispatching_ = false;
  bool quit_requested_ = false;
  int quit_value_ = 0;
};

}  // namespace halvane
