/*
 * Checks waits that last the time asked unless a process-wide stop cuts them short, both on
 * ordinary threads and on the thread marked as the main loop. There a wait runs the pump given to
 * mark_main_loop_thread, so the loop keeps cycling. The stop stays set until it is reset, so
 * TearDown clears it, and the main-loop cases run on threads of their own to leave the test's
 * thread unmarked.
 */
#include "base/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace halvane {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class WaitTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_stop_for_tests(); }
};

TEST_F(WaitTest, WaitsTheGivenTimeOnAWorkerThread) {
  auto start = Clock::now();
  // Zero and negative times are accepted; the lower bound below rests on the 0.1 s alone.
  wait_sec(0);
  wait_sec(-3);
  wait_sec(0.1);
  EXPECT_GE(seconds_since(start), 0.1);
  EXPECT_FALSE(on_main_loop_thread());
}

TEST_F(WaitTest, AStopWakesEveryWaitAndLaterWaitsReturnAtOnce) {
  std::atomic<int> finished{0};
  auto start = Clock::now();
  std::thread a([&] {
    wait_sec(30);
    ++finished;
  });
  std::thread b([&] {
    wait_sec(30);
    ++finished;
  });
  // Gives both threads time to enter their waits. A late one would still return at once, because
  // the stop stays set.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stop_requested());
  request_stop();
  a.join();
  b.join();
  EXPECT_EQ(finished, 2);
  EXPECT_TRUE(stop_requested());
  wait_sec(30);
  // Half of one 30 s wait, so a single wait that ran its course would fail here.
  EXPECT_LT(seconds_since(start), 15.0);

  reset_stop_for_tests();
  EXPECT_FALSE(stop_requested());
  auto again = Clock::now();
  wait_sec(0.05);
  EXPECT_GE(seconds_since(again), 0.05);
}

TEST_F(WaitTest, OnTheMainLoopThreadTheLoopKeepsCycling) {
  std::atomic<int> cycles{0};
  std::atomic<int> depth{0};
  std::atomic<int> deepest{0};
  std::atomic<int> nested_waits{0};
  std::thread loop([&] {
    mark_main_loop_thread([&] {
      // depth rises on entry and falls on exit, so deepest would reach 2 if a cycle started inside
      // another.
      int d = ++depth;
      if (d > deepest) deepest = d;
      ++cycles;
      // A page call served inside the cycle waits too: it must not start a nested cycle.
      if (cycles == 2) {
        wait_sec(0.03);
        ++nested_waits;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --depth;
    });
    EXPECT_TRUE(on_main_loop_thread());
    auto start = Clock::now();
    wait_sec(0.2);
    EXPECT_GE(seconds_since(start), 0.2);
  });
  loop.join();
  EXPECT_GE(cycles, 3);
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(nested_waits, 1);

  // Other threads never run the pump.
  int before = cycles;
  wait_sec(0.05);
  EXPECT_EQ(cycles, before);
}

TEST_F(WaitTest, MainLoopWaitWithoutAPumpOrWithAnIdlePumpStillWaits) {
  std::thread loop([] {
    mark_main_loop_thread(nullptr);
    auto start = Clock::now();
    wait_sec(0.05);  // no pump
    EXPECT_GE(seconds_since(start), 0.05);

    std::atomic<int> calls{0};
    mark_main_loop_thread([&calls] { ++calls; });  // returns at once
    start = Clock::now();
    wait_sec(0.1);
    EXPECT_GE(seconds_since(start), 0.1);
    EXPECT_GE(calls, 1);
  });
  loop.join();
}

TEST_F(WaitTest, AStopEndsAMainLoopWait) {
  std::atomic<bool> entered{false};
  auto start = Clock::now();
  std::thread loop([&] {
    mark_main_loop_thread([&entered] {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    wait_sec(30);
  });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Sent once the pump has run, so the stop arrives during the wait and not before it.
  request_stop();
  loop.join();
  EXPECT_LT(seconds_since(start), 15.0);
}

}  // namespace
}  // namespace halvane
