// The stall watchdog with a controllable clock: it fires once when the watched activity
// overruns, never while progress is reported, and not while idle.
#include "runtime/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

namespace halvane {
namespace {

using test_support::eventually;
using test_support::FakeClock;

struct Stalls {
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> seen;
  void add(const std::string& activity, double seconds) {
    std::lock_guard lock(mutex);
    seen.emplace_back(activity, seconds);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

TEST(StallWatchdog, FiresOnceWhenTheActivityOverruns) {
  FakeClock clock(100);
  Stalls stalls;
  StallWatchdog watchdog(
      clock, [&](const std::string& a, double s) { stalls.add(a, s); }, 0.01);
  watchdog.start();

  // Progress reported in time: nothing fires.
  for (int i = 0; i < 20; ++i) {
    watchdog.expect("the main loop", 6);
    clock.advance(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(stalls.count(), 0u);

  watchdog.expect("reading audio input", 6);
  clock.advance(6.5);
  ASSERT_TRUE(eventually([&] { return stalls.count() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stalls.count(), 1u);  // once per overrun
  EXPECT_EQ(stalls.seen[0].first, "reading audio input");
  EXPECT_DOUBLE_EQ(stalls.seen[0].second, 6.5);

  // Idle watches nothing; a new expect arms it again.
  watchdog.idle();
  clock.advance(100);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stalls.count(), 1u);
  watchdog.expect("listing audio devices", 20);
  clock.advance(21);
  EXPECT_TRUE(eventually([&] { return stalls.count() == 2; }));
  watchdog.stop();
}

// On the system clock the watchdog sleeps to its deadline: expects that only move it later do
// not wake it (a thread polling twice a second would wake four times here), a stall still
// fires once its limit has passed, and a stop wakes a watchdog that sleeps with nothing to
// watch.
TEST(StallWatchdog, SleepsToItsDeadlineYetFiresOnTimeAndStopsPromptly) {
  using std::chrono::steady_clock;
  Stalls stalls;
  std::atomic<double> fired_at{0};
  StallWatchdog watchdog(system_clock(), [&](const std::string& a, double s) {
    fired_at = std::chrono::duration<double>(steady_clock::now().time_since_epoch()).count();
    stalls.add(a, s);
  });
  watchdog.start();

  const auto start = steady_clock::now();
  while (steady_clock::now() - start < std::chrono::seconds(2)) {
    watchdog.expect("the main loop", 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(watchdog.wakeups(), 2);  // the first expect after start, perhaps a spurious one
  EXPECT_EQ(stalls.count(), 0u);

  const double armed =
      std::chrono::duration<double>(steady_clock::now().time_since_epoch()).count();
  watchdog.expect("reading audio input", 0.2);
  ASSERT_TRUE(eventually([&] { return stalls.count() == 1; }));
  EXPECT_EQ(stalls.seen[0].first, "reading audio input");
  EXPECT_GE(stalls.seen[0].second, 0.2);
  EXPECT_GE(fired_at.load() - armed, 0.2);
  EXPECT_LT(fired_at.load() - armed, 2.0);  // a hang, not a speed, bound

  watchdog.idle();
  const auto stopping = steady_clock::now();
  watchdog.stop();
  EXPECT_LT(steady_clock::now() - stopping, std::chrono::seconds(2));
}

TEST(RunBounded, ReturnsWhenTheWorkOverrunsAndLetsItFinishAlone) {
  EXPECT_TRUE(run_bounded(5, [] {}));
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(run_bounded(0.05, [release, finished] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished->store(true);
  }));
  release->store(true);
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

}  // namespace
}  // namespace halvane
