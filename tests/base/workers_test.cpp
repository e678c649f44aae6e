/*
 * Checks a set of named worker threads that can be stopped, joined up to a deadline and left
 * behind, and a scheduler that runs delayed tasks in due order. A worker pauses in the set's wait,
 * which returns false once the set or the whole process is stopping, and join returns the names of
 * the workers still running. Most scheduler tests move a fake clock by hand, then poke the
 * scheduler to make it look at the time again, and watch pending() to see how far it has got.
 */
#include "base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/wait.h"
#include "support/capture_stdout.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

namespace halvane {
namespace {

using test_support::CapturedStdout;
using test_support::eventually;
using test_support::FakeClock;

// Blocks a worker until opened; the "hung call" of the abandonment tests.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // The predicate is tested before sleeping, so a release that came first is not missed.
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      // The flag changes under the mutex; otherwise the notification could fall between a waiter's
      // test and its sleep and be lost.
      std::lock_guard hold(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(WorkerSetTest, StopWakesWaitingWorkersAndJoinWaitsForThem) {
  WorkerSet set("test workers");
  std::atomic<int> ended_early{0};
  for (int i = 0; i < 3; ++i) {
    set.start("waiter " + std::to_string(i), [&set, &ended_early] {
      if (!set.wait(60)) ++ended_early;
    });
  }
  ASSERT_TRUE(eventually([&] { return set.running().size() == 3; }));
  set.request_stop();
  EXPECT_TRUE(set.join(10).empty());
  EXPECT_EQ(ended_early.load(), 3);
  EXPECT_TRUE(set.stopping());
  EXPECT_FALSE(set.wait(60));  // a stopped set's waits return at once
}

TEST(WorkerSetTest, ProcessWideStopEndsASetsWait) {
  WorkerSet set("test workers");
  std::atomic<bool> stopped{false};
  set.start("waiter", [&] { stopped = !set.wait(60); });
  request_stop();
  EXPECT_TRUE(set.join(10).empty());
  // Comes after the join, so a worker slow to reach its wait still finds the stop set. Left set,
  // it would also end waits in later tests.
  reset_stop_for_tests();
  EXPECT_TRUE(stopped.load());
}

TEST(WorkerSetTest, JoinPastItsDeadlineNamesTheAbandonedWorkers) {
  // Shared, because the hung worker outlives the set: the copy in its lambda keeps the gate alive
  // until it has left wait().
  auto gate = std::make_shared<Gate>();
  std::vector<std::string> left;
  std::string log;
  {
    WorkerSet set("shared files");
    set.start("quick", [] {});
    set.start("hung open", [gate] { gate->wait(); });  // ignores the stop, like open() on a share
    CapturedStdout out;
    left = set.join(0.1);
    log = out.take();
    // The set is destroyed with the worker still running: it holds its own copies.
  }
  EXPECT_EQ(left, std::vector<std::string>{"hung open"});
  EXPECT_NE(log.find("shared files: left 1 thread(s) running"), std::string::npos) << log;
  EXPECT_NE(log.find("hung open"), std::string::npos) << log;
  EXPECT_EQ(log.find("quick"), std::string::npos) << log;
  gate->release();
}

TEST(WorkerSetTest, AWorkerJoiningItsOwnSetIsNotWaitedFor) {
  auto set = std::make_shared<WorkerSet>("outbox");
  std::atomic<bool> joined{false};
  // Starts non-empty, so the final check proves that join's own result was stored.
  std::vector<std::string> left{"not set"};
  set->start("self", [&] {
    left = set->join(10);
    // Set after left is written, so the test can read left without a race once it sees true.
    joined = true;
  });
  ASSERT_TRUE(eventually([&] { return joined.load(); }));
  EXPECT_TRUE(left.empty());
}

TEST(WorkerSetTest, AThrowingWorkerIsTracedAndCountsAsFinished) {
  WorkerSet set("test workers");
  CapturedStdout out;
  set.start("thrower", [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(set.join(10).empty());
  EXPECT_NE(out.take().find("boom"), std::string::npos);
}

TEST(SchedulerTest, RunsTasksInDueOrderOnTheFakeClock) {
  FakeClock clock;
  Scheduler scheduler("reactivations", &clock);
  std::mutex mutex;
  std::vector<std::string> ran;
  auto note = [&](std::string name) {
    // The name is copied because the parameter is gone by the time the task runs; the mutex and
    // the list outlive the scheduler and are taken by reference.
    return [&, name] {
      std::lock_guard hold(mutex);
      ran.push_back(name);
    };
  };
  scheduler.after(20, "late", note("late"));
  scheduler.after(10, "early", note("early"));
  scheduler.after(0, "now", note("now"));
  ASSERT_TRUE(eventually([&] { return scheduler.pending() == 2; }));
  // At 15 s the task due at 10 is ready and the one due at 20 is not; the next advance makes it
  // 25.
  clock.advance(15);
  scheduler.poke();
  ASSERT_TRUE(eventually([&] { return scheduler.pending() == 1; }));
  clock.advance(10);
  scheduler.poke();
  ASSERT_TRUE(eventually([&] { return scheduler.pending() == 0; }));
  // Waits for a task still running, so ran is complete and can be read without the mutex.
  scheduler.stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "early", "late"}));
}

TEST(SchedulerTest, CancelledAndStoppedTasksNeverRun) {
  FakeClock clock;
  std::atomic<int> runs{0};
  std::string log;
  {
    Scheduler scheduler("reactivations", &clock);
    const auto cancelled = scheduler.after(5, "cancelled", [&] { ++runs; });
    scheduler.after(50, "re-enable Station 1", [&] { ++runs; });
    EXPECT_TRUE(scheduler.cancel(cancelled));
    EXPECT_FALSE(scheduler.cancel(cancelled));
    // At 10 s the cancelled task, due at 5, would have run; the one due at 50 is still waiting
    // when stop drops it.
    clock.advance(10);
    scheduler.poke();
    CapturedStdout out;
    scheduler.stop();
    log = out.take();
    // A stopped scheduler takes no task and returns 0 in place of an id.
    EXPECT_EQ(scheduler.after(0, "after stop", [&] { ++runs; }), 0u);
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_NE(log.find("reactivations: dropped 1 task(s) not yet due: re-enable Station 1"),
            std::string::npos)
      << log;
}

TEST(SchedulerTest, ClearDropsWhatIsPendingAndLaterTasksStillRun) {
  FakeClock clock;
  Scheduler scheduler("reactivations", &clock);
  std::atomic<int> runs{0};
  scheduler.after(30, "re-enabling Engine 5", [&] { ++runs; });
  {
    CapturedStdout out;
    EXPECT_EQ(scheduler.clear(), std::vector<std::string>{"re-enabling Engine 5"});
  }
  scheduler.after(0, "re-enabling Medic 7", [&] { ++runs; });
  // 60 s is past the 30 s of the cleared task, so it would push runs to 2 if clear had left it
  // behind.
  clock.advance(60);
  scheduler.poke();
  EXPECT_TRUE(eventually([&] { return runs.load() == 1 && scheduler.pending() == 0; }));
  scheduler.stop();
  EXPECT_EQ(runs.load(), 1);
}

TEST(SchedulerTest, StopWaitsForTheRunningTask) {
  Scheduler scheduler("test");
  std::atomic<bool> started{false}, finished{false};
  scheduler.after(0, "slow", [&] {
    started = true;
    // Long enough that stop is normally called while the task is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  scheduler.stop();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace halvane
