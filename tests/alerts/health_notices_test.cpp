/*
 * Checks how a health monitor turns readings into notices, recoveries, a condition list and a
 * banner, and how a marker file tells what kind of start this is. The fixture begins from healthy
 * readings, lets a test spoil some of them, and steps a fake clock between updates, so an hour's
 * behaviour is tested without waiting. A sink records what is sent as short strings, so tests
 * compare both content and order. Limits are passed in with each update, so a test can change them
 * between runs.
 */
#include "alerts/health_notices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/scratch_dir.h"

namespace halvane {
namespace {

using test_support::FakeClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr double kStart = 1'765'000'000;

// The readings of a station that listens normally: blocks every 0.2 s, the channel heard a
// minute ago, tone sets loaded, plenty of space, nothing waiting.
HealthReadings listening() {
  HealthReadings r;
  r.last_block_age = 0.2;
  r.last_loud_block_age = 60;
  r.uptime = 7200;
  r.tones_loaded = true;
  r.tone_sets = 3;
  r.free_mb = 20000;
  r.outbox = OutboxView{};
  return r;
}

class Monitor : public ::testing::Test {
 protected:
  Monitor() {
    monitor_.add_sink([this](const HealthNotice& n) {
      // Notices and recoveries share one list, so an assertion on it also checks that a recovery
      // comes after its notice.
      sent_.push_back((n.recovered ? "recovered " : "notice ") + n.condition);
      last_ = n;
    });
  }
  // Runs the monitor `seconds` on, one update a second, with the readings `change` makes.
  void run_for(double seconds, const std::function<void(HealthReadings&)>& change = {}) {
    for (double t = 0; t < seconds; t += 1) {
      // Readings are rebuilt on each pass, so a change never carries over into the next second or
      // the next run.
      HealthReadings r = listening();
      if (change) change(r);
      monitor_.update(r, limits_);
      // The clock moves after the update, so when the loop ends it stands one second past the last
      // update. Time arithmetic in the tests has to allow for that second.
      clock_.advance(1);
    }
  }
  bool active(const std::string& name) const {
    for (const HealthCondition& c : monitor_.conditions()) {
      if (c.name == name) return c.active;
    }
    // A misspelt name fails the test here, even where the caller expects false.
    ADD_FAILURE() << "no condition " << name;
    return false;
  }

  FakeClock clock_{kStart};
  HealthLimits limits_;
  // Built from clock_, so it must stay declared after it: members are initialised in declaration
  // order.
  HealthMonitor monitor_{clock_, "Station 9"};
  std::vector<std::string> sent_;
  HealthNotice last_;
};

TEST_F(Monitor, EachConditionSendsItsNoticeThenItsRecovery) {
  struct Case {
    const char* name;
    std::function<void(HealthReadings&)> fault;
  };
  // Ages and sizes sit on or just past their limits: 60 s without a block, 24 h of silence, 499 MB
  // free. An age of -1 means nothing has been heard yet, and the uptime then counts instead: 61 s
  // for blocks, 90000 s (25 h) for silence.
  const Case cases[] = {
      {"audio_input_down", [](HealthReadings& r) { r.last_block_age = 60; }},
      {"audio_input_down", [](HealthReadings& r) { r.last_block_age = -1, r.uptime = 61; }},
      {"channel_silent", [](HealthReadings& r) { r.last_loud_block_age = 24 * 3600; }},
      {"channel_silent", [](HealthReadings& r) { r.last_loud_block_age = -1, r.uptime = 90000; }},
      {"no_tone_sets", [](HealthReadings& r) { r.tone_sets = 0; }},
      {"disk_low", [](HealthReadings& r) { r.free_mb = 499; }},
      {"delivery_stuck",
       [](HealthReadings& r) {
         r.outbox = OutboxView{2, 3600, 0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh monitor for each case, because some conditions appear twice and the hourly limit
    // would hold back the second notice. The clock stands still, so neither notice nor recovery
    // needs time to pass.
    FakeClock clock(kStart);
    HealthMonitor monitor(clock, "Station 9");
    std::vector<std::string> sent;
    monitor.add_sink([&](const HealthNotice& n) {
      sent.push_back((n.recovered ? "recovered " : "notice ") + n.condition);
    });
    monitor.update(listening(), limits_);
    HealthReadings bad = listening();
    c.fault(bad);
    monitor.update(bad, limits_);
    monitor.update(bad, limits_);  // still holds: nothing more
    monitor.update(listening(), limits_);
    EXPECT_THAT(sent,
                ElementsAre(std::string("notice ") + c.name, std::string("recovered ") + c.name));
  }
}

TEST_F(Monitor, NothingIsSentForHealthyReadingsOrJustShortOfEachLimit) {
  // The near side of the same limits. Five entries at 3599 s send nothing while two at 3600 s do,
  // so it is the second outbox value that decides.
  run_for(3, [](HealthReadings& r) {
    r.last_block_age = 59.9;
    r.last_loud_block_age = 24 * 3600 - 1;
    r.free_mb = 500;
    r.outbox = OutboxView{5, 3599, 0};
  });
  run_for(2, [](HealthReadings& r) { r.tones_loaded = false, r.tone_sets = 0; });  // not loaded yet
  EXPECT_TRUE(sent_.empty());
}

TEST_F(Monitor, SwitchedOffLimitsAndSilenceWhileTheAudioIsDown) {
  // Zero switches a limit off: neither 1e7 s of silence nor 0 MB free sends anything below.
  limits_.silence_hours = 0;
  limits_.disk_low_mb = 0;
  run_for(2, [](HealthReadings& r) { r.last_loud_block_age = 1e7, r.free_mb = 0; });
  EXPECT_TRUE(sent_.empty());
  limits_.silence_hours = 24;
  // The audio input down explains the silence: only one notice.
  run_for(2, [](HealthReadings& r) { r.last_block_age = 1e6, r.last_loud_block_age = 1e7; });
  EXPECT_THAT(sent_, ElementsAre("notice audio_input_down"));
}

TEST_F(Monitor, AtMostOneNoticePerConditionPerHour) {
  auto down = [](HealthReadings& r) { r.last_block_age = 100; };
  run_for(10, down);
  run_for(10);
  EXPECT_THAT(sent_, ElementsAre("notice audio_input_down", "recovered audio_input_down"));

  // Down again within the hour: no notice, and so no recovery either.
  run_for(60, down);
  run_for(10);
  run_for(60, down);
  EXPECT_EQ(sent_.size(), 2u);
  // The condition is tracked even while its notice is held back, so the list and the sent messages
  // can differ.
  EXPECT_TRUE(active("audio_input_down"));

  // Still down when the hour since the first notice is over: its notice goes out then.
  run_for(3600 - 140, down);
  EXPECT_THAT(sent_, ElementsAre("notice audio_input_down", "recovered audio_input_down",
                                 "notice audio_input_down"));
  // One healthy update is enough, and the recovery is not held to the hourly limit: it follows its
  // notice by 10 s.
  run_for(1);
  EXPECT_EQ(sent_.back(), "recovered audio_input_down");
  EXPECT_FALSE(active("audio_input_down"));
}

TEST_F(Monitor, RestartHoldsForAWhileAndNamesItsCause) {
  monitor_.started(StartKind::watchdog_restart);
  run_for(1);
  EXPECT_THAT(sent_, ElementsAre("notice restarted"));
  EXPECT_THAT(last_.body, HasSubstr("watchdog"));
  EXPECT_THAT(last_.subject, HasSubstr("Station 9"));
  // The earlier run used second 0, so this one ends with an update kRestartHold seconds after the
  // start, which is when the recovery is due.
  run_for(HealthMonitor::kRestartHold);
  EXPECT_THAT(sent_, ElementsAre("notice restarted", "recovered restarted"));

  HealthMonitor clean(clock_, "x");
  clean.started(StartKind::clean);
  clean.update(listening(), limits_);
  for (const HealthCondition& c : clean.conditions()) EXPECT_FALSE(c.active) << c.name;
}

TEST_F(Monitor, ConditionsCarryNamesAndOnlyNoToneSetsIsUnhealthy) {
  run_for(1, [](HealthReadings& r) { r.tone_sets = 0, r.free_mb = 1; });
  std::vector<std::string> names, active_names, unhealthy;
  for (const HealthCondition& c : monitor_.conditions()) {
    names.push_back(c.name);
    if (c.active) active_names.push_back(c.name);
    if (c.unhealthy) unhealthy.push_back(c.name);
  }
  EXPECT_THAT(names, ElementsAre("audio_input_down", "channel_silent", "no_tone_sets", "restarted",
                                 "disk_low", "delivery_stuck"));
  EXPECT_THAT(active_names, ElementsAre("no_tone_sets", "disk_low"));
  EXPECT_THAT(unhealthy, ElementsAre("no_tone_sets"));

  HealthSnapshot snapshot;
  snapshot.last_block_age = 0.1;
  snapshot.conditions = monitor_.conditions();
  const HealthDocument doc = render_health(snapshot);
  EXPECT_EQ(doc.status, 503);
  EXPECT_THAT(doc.body, HasSubstr("\"no_tone_sets\":{\"active\":true,\"unhealthy\":true"));
  // Index 2 is no_tone_sets by the order asserted above. Only its active flag is cleared and
  // unhealthy stays set, so the 503 needs a condition that is both.
  snapshot.conditions[2].active = false;
  EXPECT_EQ(render_health(snapshot).status, 200);  // disk_low alone is not unhealthy
}

TEST_F(Monitor, BannerFollowsTheSameReadings) {
  struct Case {
    std::function<void(HealthReadings&)> change;
    const char* state;
  };
  // One monitor runs through all the cases, so each state must replace the last at a single
  // update. With both faults present, audio_down wins over no_tone_sets. With no block yet, an
  // uptime of 2 s still counts as listening and 6 s does not.
  const Case cases[] = {
      {[](HealthReadings&) {}, "listening"},
      {[](HealthReadings& r) { r.last_block_age = 6; }, "audio_down"},  // long before the notice
      {[](HealthReadings& r) { r.tone_sets = 0; }, "no_tone_sets"},
      {[](HealthReadings& r) {
         r.outbox = OutboxView{1, 4000, 0};
       },
       "delivery_failing"},
      {[](HealthReadings& r) { r.last_delivery_ok = false; }, "delivery_failing"},
      {[](HealthReadings& r) { r.last_block_age = 6, r.tone_sets = 0; }, "audio_down"},
      {[](HealthReadings& r) { r.last_block_age = -1, r.uptime = 2; }, "listening"},  // starting
      {[](HealthReadings& r) { r.last_block_age = -1, r.uptime = 6; }, "audio_down"},
  };
  for (const Case& c : cases) {
    run_for(1, c.change);
    EXPECT_EQ(monitor_.banner().state, c.state);
  }
  run_for(1, [](HealthReadings& r) { r.last_block_age = 30; });
  // The banner dates the fault from the last block, not from when it was noticed: the update ran
  // one second before now, and the block was 30 s old then.
  EXPECT_EQ(monitor_.banner().since, clock_.now() - 1 - 30);
  EXPECT_THAT(monitor_.banner().text, HasSubstr("Audio input down since "));
}

// The calls build on each other: each mark_running leaves the marker behind for the next to find,
// and only clear_running removes it.
TEST(RunMarker, TellsACleanStartFromAnUncleanEndAndAWatchdogRestart) {
  test_support::ScratchDir dir("halvane-marker");
  const std::string marker = (dir.path() / "halvane.running").string();
  EXPECT_EQ(mark_running(marker, false), StartKind::clean);
  EXPECT_EQ(mark_running(marker, false), StartKind::unclean_end);  // never cleared
  // The marker is still there from the call before, so the flag takes precedence over unclean_end.
  EXPECT_EQ(mark_running(marker, true), StartKind::watchdog_restart);
  clear_running(marker);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(mark_running(marker, false), StartKind::clean);
}

}  // namespace
}  // namespace halvane
