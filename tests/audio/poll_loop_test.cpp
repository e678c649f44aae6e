// The capture stream's main loop on socket pairs: descriptors that become ready and are enabled
// or not, timers on both of the client library's clocks, deferred events, events freed while
// the loop dispatches, and destroy callbacks run once.
#include "audio/poll_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace halvane {
namespace {

using Clock = std::chrono::steady_clock;

// The library's mark for a time on the monotonic clock (tv_usec bit 30).
constexpr suseconds_t kMonotonicBit = suseconds_t{1} << 30;

// What the callbacks saw, shared by all events of a test through their userdata.
struct Log {
  PollLoop* loop = nullptr;
  std::vector<std::string> calls;            // "name" per callback, in order
  std::vector<int> io_flags;                 // flags of each I/O callback
  std::map<std::string, int> destroyed;      // destroy callbacks per name
  std::map<std::string, void*> events;       // the events by name
  std::map<std::string, std::string> frees;  // name -> event its callback frees
};

struct Tag {
  Log* log;
  std::string name;
};

void free_named(pa_mainloop_api* api, Log& log, const std::string& name) {
  void* e = log.events.at(name);
  if (name.rfind("io", 0) == 0) api->io_free(static_cast<pa_io_event*>(e));
  if (name.rfind("time", 0) == 0) api->time_free(static_cast<pa_time_event*>(e));
  if (name.rfind("defer", 0) == 0) api->defer_free(static_cast<pa_defer_event*>(e));
}

void on_call(pa_mainloop_api* api, Tag& tag) {
  tag.log->calls.push_back(tag.name);
  auto it = tag.log->frees.find(tag.name);
  if (it != tag.log->frees.end()) free_named(api, *tag.log, it->second);
}

void on_io(pa_mainloop_api* api, pa_io_event*, int, pa_io_event_flags_t flags, void* data) {
  auto& tag = *static_cast<Tag*>(data);
  tag.log->io_flags.push_back(flags);
  on_call(api, tag);
}
void on_time(pa_mainloop_api* api, pa_time_event*, const struct timeval*, void* data) {
  on_call(api, *static_cast<Tag*>(data));
}
void on_defer(pa_mainloop_api* api, pa_defer_event*, void* data) {
  on_call(api, *static_cast<Tag*>(data));
}
template <typename E>
void on_destroy(pa_mainloop_api* api, E*, void* data) {
  auto& tag = *static_cast<Tag*>(data);
  ++tag.log->destroyed[tag.name];
  // A destroy callback that frees another event (as the library's objects do when they go).
  auto it = tag.log->frees.find("destroy:" + tag.name);
  if (it != tag.log->frees.end()) free_named(api, *tag.log, it->second);
}

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  void send_byte() { ASSERT_EQ(write(fd[1], "x", 1), 1); }
  void take_byte() {
    char c;
    ASSERT_EQ(read(fd[0], &c, 1), 1);
  }
  void close_peer() {
    close(fd[1]);
    fd[1] = -1;
  }
};

timeval monotonic_in(double seconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000 +
                     static_cast<int64_t>(seconds * 1e6);
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  tv.tv_usec |= kMonotonicBit;
  return tv;
}

timeval wall_clock_in(double seconds) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const int64_t us =
      static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec + static_cast<int64_t>(seconds * 1e6);
  return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

class PollLoopTest : public ::testing::Test {
 protected:
  PollLoopTest() { log.loop = &loop; }

  pa_mainloop_api* api() { return loop.api(); }
  Tag* tag(const std::string& name) {
    tags.push_back(std::make_unique<Tag>(Tag{&log, name}));
    return tags.back().get();
  }
  pa_io_event* io(const std::string& name, int fd, pa_io_event_flags_t flags) {
    pa_io_event* e = api()->io_new(api(), fd, flags, on_io, tag(name));
    api()->io_set_destroy(e, on_destroy<pa_io_event>);
    log.events[name] = e;
    return e;
  }
  pa_time_event* timer(const std::string& name, const timeval* tv) {
    pa_time_event* e = api()->time_new(api(), tv, on_time, tag(name));
    api()->time_set_destroy(e, on_destroy<pa_time_event>);
    log.events[name] = e;
    return e;
  }
  pa_defer_event* defer(const std::string& name) {
    pa_defer_event* e = api()->defer_new(api(), on_defer, tag(name));
    api()->defer_set_destroy(e, on_destroy<pa_defer_event>);
    log.events[name] = e;
    return e;
  }

  // Declared first so that it goes last: the loop's destructor still calls into the tags.
  std::vector<std::unique_ptr<Tag>> tags;
  Log log;
  PollLoop loop;
};

using Calls = std::vector<std::string>;

TEST_F(PollLoopTest, DescriptorsAreDispatchedWhenReadyAndEnabledOnly) {
  SocketPair in;
  SocketPair out;
  pa_io_event* reader = io("io-in", in.fd[0], PA_IO_EVENT_INPUT);
  EXPECT_EQ(loop.iterate(0), 0) << "nothing to read yet";

  in.send_byte();
  EXPECT_EQ(loop.iterate(5), 1);
  EXPECT_EQ(log.io_flags, std::vector<int>{PA_IO_EVENT_INPUT});

  // Disabled: the byte still waits, but nothing is dispatched; enabled again, it is.
  api()->io_enable(reader, PA_IO_EVENT_NULL);
  EXPECT_EQ(loop.iterate(0), 0);
  api()->io_enable(reader, PA_IO_EVENT_INPUT);
  EXPECT_EQ(loop.iterate(0), 1);
  in.take_byte();
  EXPECT_EQ(loop.iterate(0), 0);

  // A writable socket, and a peer that hangs up (reported even to an event waiting for input).
  io("io-out", out.fd[0], PA_IO_EVENT_OUTPUT);
  EXPECT_EQ(loop.iterate(0), 1);
  EXPECT_EQ(log.io_flags.back(), PA_IO_EVENT_OUTPUT);
  api()->io_enable(static_cast<pa_io_event*>(log.events["io-out"]), PA_IO_EVENT_NULL);
  in.close_peer();
  EXPECT_EQ(loop.iterate(5), 1);
  EXPECT_TRUE(log.io_flags.back() & PA_IO_EVENT_HANGUP) << log.io_flags.back();
  EXPECT_EQ(log.calls, (Calls{"io-in", "io-in", "io-out", "io-in"}));
  EXPECT_EQ(loop.io_count(), 2u);
}

TEST_F(PollLoopTest, TimersOnEitherClockFireOnceWhenDueAndCanBeRestartedOrDisabled) {
  struct Case {
    const char* name;
    timeval (*at)(double);
  };
  for (const Case& c : {Case{"monotonic", monotonic_in}, Case{"wall clock", wall_clock_in}}) {
    SCOPED_TRACE(c.name);
    log.calls.clear();
    SocketPair idle;  // a descriptor that never becomes ready: the wait ends by the timer
    io("io-idle", idle.fd[0], PA_IO_EVENT_INPUT);
    const timeval due = c.at(0.05);
    pa_time_event* t = timer("time", &due);
    EXPECT_EQ(loop.iterate(0), 0) << "not due yet";

    const auto start = Clock::now();
    EXPECT_EQ(loop.iterate(30), 1);  // the wait ends at the timer, not after 30 s
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(waited, 0.04);
    EXPECT_LT(waited, 20.0);
    EXPECT_EQ(loop.iterate(0), 0) << "fired once, then disabled";

    // Restarted into the past: due at once. Restarted with no time: disabled.
    const timeval past = c.at(-1.0);
    api()->time_restart(t, &past);
    EXPECT_EQ(loop.iterate(30), 1);
    api()->time_restart(t, &past);
    api()->time_restart(t, nullptr);
    EXPECT_EQ(loop.iterate(0), 0);
    EXPECT_EQ(log.calls, (Calls{"time", "time"}));
    api()->time_free(t);
    api()->io_free(static_cast<pa_io_event*>(log.events["io-idle"]));
    EXPECT_EQ(loop.iterate(0), 0);
    EXPECT_EQ(loop.time_count(), 0u);
  }
  // A timer made without a time waits until restarted.
  pa_time_event* later = timer("time-later", nullptr);
  EXPECT_EQ(loop.iterate(0), 0);
  const timeval now = monotonic_in(0);
  api()->time_restart(later, &now);
  EXPECT_EQ(loop.iterate(30), 1);
}

TEST_F(PollLoopTest, EnabledDeferredEventsRunEachIterationBeforeAnyPoll) {
  SocketPair in;
  io("io-in", in.fd[0], PA_IO_EVENT_INPUT);
  in.send_byte();
  pa_defer_event* d = defer("defer");  // made enabled, as the library expects

  // While deferred work is enabled, an iteration runs it and does not poll (nor wait).
  const auto start = Clock::now();
  EXPECT_EQ(loop.iterate(30), 1);
  EXPECT_EQ(loop.iterate(30), 1);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 20.0);
  EXPECT_EQ(log.calls, (Calls{"defer", "defer"}));

  api()->defer_enable(d, 0);
  api()->defer_enable(d, 0);  // disabling twice counts once
  EXPECT_EQ(loop.iterate(0), 1);
  EXPECT_EQ(log.calls.back(), "io-in");
  in.take_byte();
  EXPECT_EQ(loop.iterate(0), 0);
  api()->defer_enable(d, 1);
  EXPECT_EQ(loop.iterate(0), 1);
  EXPECT_EQ(log.calls.back(), "defer");
  api()->defer_free(d);  // freeing an enabled event leaves nothing enabled
  EXPECT_EQ(loop.iterate(0), 0);
  EXPECT_EQ(log.destroyed["defer"], 1);
}

TEST_F(PollLoopTest, EventsFreedWhileDispatchingAreNotCalledAgainAndDestroyedOnceAfterwards) {
  SocketPair a;
  SocketPair b;
  SocketPair c;
  io("io-a", a.fd[0], PA_IO_EVENT_INPUT);
  io("io-b", b.fd[0], PA_IO_EVENT_INPUT);
  io("io-c", c.fd[0], PA_IO_EVENT_INPUT);
  const timeval now = monotonic_in(0);
  timer("time", &now);
  // All three ready in one poll. The timer (run first) frees io-c, which is then not called;
  // io-a frees itself; its destroy callback frees io-b, but only once io-a is reaped after the
  // dispatch, so io-b is still called in this one.
  log.frees = {{"time", "io-c"}, {"io-a", "io-a"}, {"destroy:io-a", "io-b"}};
  a.send_byte();
  b.send_byte();
  c.send_byte();
  EXPECT_EQ(loop.iterate(5), 3);
  EXPECT_EQ(log.calls, (Calls{"time", "io-a", "io-b"}));
  EXPECT_EQ(log.destroyed, (std::map<std::string, int>{{"io-a", 1}, {"io-b", 1}, {"io-c", 1}}));
  EXPECT_EQ(loop.io_count(), 0u);

  // Freed from the callback of another event ready in the same poll: never called.
  SocketPair d;
  SocketPair e;
  io("io-d", d.fd[0], PA_IO_EVENT_INPUT);
  io("io-e", e.fd[0], PA_IO_EVENT_INPUT);
  log.frees = {{"io-d", "io-e"}};
  log.calls.clear();
  d.send_byte();
  e.send_byte();
  EXPECT_EQ(loop.iterate(5), 1);
  EXPECT_EQ(log.calls, (Calls{"io-d"}));
  EXPECT_EQ(log.destroyed["io-e"], 1);

  // A deferred event that frees itself and a timer from its callback.
  defer("defer");
  const timeval soon = monotonic_in(0);
  timer("time-2", &soon);
  log.frees = {{"defer", "defer"}, {"destroy:defer", "time-2"}};
  EXPECT_EQ(loop.iterate(0), 1);
  EXPECT_EQ(loop.iterate(0), 1) << "io-d: its byte is still there";
  EXPECT_EQ(log.calls, (Calls{"io-d", "defer", "io-d"}));
  EXPECT_EQ(log.destroyed["defer"], 1);
  EXPECT_EQ(log.destroyed["time-2"], 1);
  EXPECT_EQ(loop.defer_count() + loop.time_count(), 1u) << "the first timer is still there";
}

TEST(PollLoop, DestructionRunsEveryDestroyCallbackOnce) {
  std::vector<std::unique_ptr<Tag>> tags;
  Log log;
  SocketPair pair;
  {
    PollLoop loop;
    pa_mainloop_api* api = loop.api();
    auto make_tag = [&](const char* name) {
      tags.push_back(std::make_unique<Tag>(Tag{&log, name}));
      return tags.back().get();
    };
    pa_io_event* io = api->io_new(api, pair.fd[0], PA_IO_EVENT_INPUT, on_io, make_tag("io"));
    api->io_set_destroy(io, on_destroy<pa_io_event>);
    const timeval tv = monotonic_in(100);
    pa_time_event* t = api->time_new(api, &tv, on_time, make_tag("time"));
    api->time_set_destroy(t, on_destroy<pa_time_event>);
    pa_defer_event* d = api->defer_new(api, on_defer, make_tag("defer"));
    api->defer_set_destroy(d, on_destroy<pa_defer_event>);
    pa_defer_event* freed = api->defer_new(api, on_defer, make_tag("defer-freed"));
    api->defer_set_destroy(freed, on_destroy<pa_defer_event>);
    log.events["time"] = t;
    // Freed outside any dispatch: destroyed when reaped, not before, and only once; the io
    // event's destroy callback frees the timer, which the loop destroys anyway.
    api->defer_free(freed);
    log.frees["destroy:io"] = "time";
    EXPECT_TRUE(log.destroyed.empty());
    api->quit(api, 3);
    EXPECT_TRUE(loop.quit_requested());
    EXPECT_EQ(loop.quit_value(), 3);
  }
  EXPECT_EQ(log.destroyed,
            (std::map<std::string, int>{{"io", 1}, {"time", 1}, {"defer", 1}, {"defer-freed", 1}}));
  EXPECT_TRUE(log.calls.empty());
}

}  // namespace
}  // namespace halvane
