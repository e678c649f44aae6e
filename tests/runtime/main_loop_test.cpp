// The main loop's timers on the monotonic clock, and its guards: a step that throws or a thread
// that cannot be started never ends the loop.
#include "runtime/main_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/capture_stdout.h"
#include "support/fake_clock.h"

namespace halvane {
namespace {

using test_support::CapturedStdout;
using test_support::FakeClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MainLoopTest : public ::testing::Test {
 protected:
  // Each cycle takes 0.25 s on both clocks. Threads run at once, on the calling thread, unless
  // `threads_fail` says they cannot be started.
  MainLoop make_loop() {
    MainLoop::Steps steps;
    steps.yield = [this] { log_.push_back("yield"); };
    steps.block = [this] {
      log_.push_back("block");
      clock_.advance(0.25);
      if (block_throws_) throw std::runtime_error("no block");
    };
    return MainLoop(steps, clock_, [this](std::function<void()> work) {
      if (threads_fail_) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
      work();
    });
  }

  LoopTimer timer(const std::string& name, double interval) {
    LoopTimer t;
    t.name = name;
    t.interval = [interval] { return interval; };
    t.on_loop = [this, name] { log_.push_back(name); };
    return t;
  }

  int fired(const std::string& name) const {
    return static_cast<int>(std::count(log_.begin(), log_.end(), name));
  }

  FakeClock clock_{1.7e9};
  std::vector<std::string> log_;
  bool threads_fail_ = false;
  bool block_throws_ = false;
};

TEST_F(MainLoopTest, TimersFireAfterMoreThanTheirIntervalInOrderAroundTheBlock) {
  MainLoop loop = make_loop();
  loop.add_timer(timer("reload", 1.0));
  LoopTimer check = timer("check", 0.5);
  check.after_read = true;
  check.due_at_once = true;
  loop.add_timer(check);

  loop.cycle();  // t = 0: only the check, which is due at once, after the block
  EXPECT_THAT(log_, ElementsAre("yield", "block", "check"));
  for (int i = 0; i < 8; ++i) loop.cycle();  // t = 2.25
  // "More than" the interval: the reload fires in the cycle that starts at 1.25, not in the one
  // that starts at exactly 1.0; the check after the blocks that end at 0.25, 1.0 and 1.75.
  EXPECT_EQ(fired("reload"), 1);
  EXPECT_EQ(fired("check"), 3);
}

TEST_F(MainLoopTest, AWallClockStepHoldsNoTimer) {
  MainLoop loop = make_loop();
  loop.add_timer(timer("heartbeat", 60));
  clock_.step_wall(-3600);                     // an NTP correction an hour back
  for (int i = 0; i < 250; ++i) loop.cycle();  // 62.5 s
  EXPECT_EQ(fired("heartbeat"), 1);
}

TEST_F(MainLoopTest, IntervalOfZeroOrLessOrNotANumberFiresEveryCycle) {
  for (double interval : {0.0, -5.0, std::nan("")}) {
    log_.clear();
    MainLoop loop = make_loop();
    loop.add_timer(timer("reload", interval));
    clock_.advance(0.01);  // start-up takes a moment before the first cycle
    for (int i = 0; i < 3; ++i) loop.cycle();
    EXPECT_EQ(fired("reload"), 3) << interval;
  }
}

TEST_F(MainLoopTest, AThreadThatCannotStartIsLoggedAndTriedWhenNextDue) {
  MainLoop loop = make_loop();
  LoopTimer reload = timer("tone reload", 1.0);
  int reloads = 0;
  reload.on_thread = [&reloads] { ++reloads; };
  loop.add_timer(reload);

  threads_fail_ = true;
  CapturedStdout console;
  for (int i = 0; i < 6; ++i) loop.cycle();  // due once, at t = 1.25
  const std::string out = console.take();
  EXPECT_EQ(reloads, 0);
  EXPECT_THAT(out, HasSubstr("Traceback (starting the tone reload thread):\nsystem_error: "));
  EXPECT_THAT(out, HasSubstr("could not start a thread for the tone reload - it is tried again "
                             "when next due\n"));
  EXPECT_EQ(fired("tone reload"), 1);  // the loop's own part still ran
  EXPECT_EQ(fired("block"), 6);        // and the loop went on reading

  threads_fail_ = false;
  for (int i = 0; i < 5; ++i) loop.cycle();
  EXPECT_EQ(reloads, 1);
}

TEST_F(MainLoopTest, FailingStepsArePrintedAndTheLoopGoesOn) {
  MainLoop loop = make_loop();
  LoopTimer sweep = timer("stale alert sweep", 0.1);
  sweep.on_loop = [] { throw std::logic_error("sweep failed"); };
  loop.add_timer(sweep);
  LoopTimer broken = timer("broken", 0.1);
  broken.interval = []() -> double { throw std::runtime_error("no interval"); };
  loop.add_timer(broken);
  block_throws_ = true;

  CapturedStdout console;
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(loop.cycle());
  const std::string out = console.take();
  EXPECT_THAT(out, HasSubstr("Traceback (stale alert sweep):\nlogic_error: sweep failed\n"));
  EXPECT_THAT(out, HasSubstr("Traceback (broken):\nruntime_error: no interval\n"));
  EXPECT_THAT(out, HasSubstr("Traceback (reading and detecting a block):\nruntime_error: "));
  EXPECT_EQ(fired("yield"), 3);
}

TEST_F(MainLoopTest, DisabledTimersAreSkipped) {
  MainLoop loop = make_loop();
  bool on = false;
  LoopTimer check = timer("check", 0.1);
  check.enabled = [&on] { return on; };
  loop.add_timer(check);
  for (int i = 0; i < 3; ++i) loop.cycle();
  EXPECT_EQ(fired("check"), 0);
  on = true;
  loop.cycle();
  EXPECT_EQ(fired("check"), 1);
}

}  // namespace
}  // namespace halvane
