// The alert registry: stacking window, text forms, leaving, the stale sweep, reactivation,
// closed groups and concurrent joins.
#include "alerts/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/wait.h"
#include "detection/tone_table.h"
#include "support/fake_clock.h"
#include "support/text.h"

namespace halvane {
namespace {

using test_support::FakeClock;
using test_support::lines_of;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + what.size())) {
    ++n;
  }
  return n;
}

AlertEntry entry(const std::string& description, double time,
                 std::optional<std::string> id = std::nullopt) {
  return AlertEntry{description, time, std::move(id)};
}

std::string registry_text(const std::vector<AlertGroup>& groups) {
  std::string text = "[";
  for (std::size_t i = 0; i < groups.size(); ++i) text += (i ? ", " : "") + to_text(groups[i]);
  return text + "]";
}

constexpr double kBase = 1720116207.0;

class RegistryTest : public ::testing::Test {
 protected:
  void add_tone(const std::string& description) {
    ToneSet record;
    record.description = description;
    tones.store(record);
  }
  bool active(const std::string& description) {
    auto record = tones.get(description);
    return record && record->Active;
  }
  // join_or_create with its output swallowed.
  bool join(const AlertEntry& e, AlertGroup& copy) {
    CaptureStdout();
    bool owner = registry.join_or_create(e, copy);
    GetCapturedStdout();
    return owner;
  }

  FakeClock clock;
  ToneTable tones;
  AlertRegistry registry{tones, clock};
};

TEST(AlertText, EntryGroupAndDelay) {
  EXPECT_EQ(to_text(entry("Engine 5", 1734273123.4567)), "['Engine 5', 1734273123.4567, 0]");
  EXPECT_EQ(to_text(entry("A", 1.5, "pa-17")), "['A', 1.5, 'pa-17']");
  EXPECT_EQ(to_text(entry("B", 2)), "['B', 2.0, 0]");
  EXPECT_EQ(to_text(AlertGroup{entry("A", 1.5), entry("B", 2, "x")}),
            "[['A', 1.5, 0], ['B', 2.0, 'x']]");
  EXPECT_EQ(to_text(AlertGroup{}), "[]");

  EXPECT_EQ(Delay(0).text(), "0");
  EXPECT_EQ(Delay(60).text(), "60");
  EXPECT_EQ(Delay(60LL).text(), "60");
  EXPECT_EQ(Delay(60.0).text(), "60.0");
  EXPECT_EQ(Delay(0.5).text(), "0.5");
}

TEST_F(RegistryTest, RegistryTextForms) {
  EXPECT_EQ(registry.text(), "[]");
  EXPECT_TRUE(registry.empty());
  AlertGroup a, b;
  join(entry("A", 100.25), a);
  join(entry("B", 110, "id1"), a);  // joins A's group
  join(entry("C", 200), b);
  EXPECT_FALSE(registry.empty());
  EXPECT_EQ(registry.text(), "[[['A', 100.25, 0], ['B', 110.0, 'id1']], [['C', 200.0, 0]]]");
}

struct StackCase {
  const char* name;
  std::vector<double> offsets;           // alert times after kBase, in the order pages arrive
  std::vector<std::vector<int>> groups;  // expected groups as indexes into offsets
};

TEST_F(RegistryTest, StackingWindow) {
  const std::vector<StackCase> cases = {
      {"19.9 s later joins", {0, 19.9}, {{0, 1}}},
      {"20.0 s later is separate", {0, 20.0}, {{0}, {1}}},
      {"0/15/30 chain through the second entry", {0, 15, 30}, {{0, 1, 2}}},
      {"0/25 two groups", {0, 25}, {{0}, {1}}},
      {"up to 20 s before the entry joins", {100, 80.1}, {{0, 1}}},
      {"20 s before is separate", {100, 80}, {{0}, {1}}},
      {"equal time does not join", {0, 0}, {{0}, {1}}},
      {"equal time joins through another entry", {0, 10, 0}, {{0, 1, 2}}},
      {"two groups in window -> older", {0, 25, 12}, {{0, 2}, {1}}},
  };
  for (const StackCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock case_clock;
    AlertRegistry reg(tones, case_clock);
    std::vector<AlertEntry> entries;
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      entries.push_back(entry("P" + std::to_string(i), kBase + c.offsets[i]));
      AlertGroup copy{entry("junk", 1)};
      CaptureStdout();
      const bool owner = reg.join_or_create(entries[i], copy);
      GetCapturedStdout();
      bool opens_group = false;
      for (const auto& g : c.groups) opens_group |= g.front() == static_cast<int>(i);
      EXPECT_EQ(owner, opens_group) << "page " << i;
      EXPECT_EQ(copy, AlertGroup{entries[i]});
    }
    std::vector<AlertGroup> expected;
    for (const auto& g : c.groups) {
      AlertGroup group;
      for (int i : g) group.push_back(entries[i]);
      expected.push_back(group);
    }
    EXPECT_EQ(reg.text(), registry_text(expected));
  }
}

TEST_F(RegistryTest, JoinAndCreateLines) {
  clock.set(1000.5);
  AlertGroup copy;
  CaptureStdout();
  EXPECT_TRUE(registry.join_or_create(entry("A", 1000.25), copy));
  EXPECT_EQ(GetCapturedStdout(), "starting new alert at 1000.5\n[[['A', 1000.25, 0]]]\n");

  AlertGroup other;
  CaptureStdout();
  EXPECT_FALSE(registry.join_or_create(entry("B", 1001, "p"), other));
  EXPECT_EQ(GetCapturedStdout(),
            "found a new tone to add to an existing alert thread - killing this one\n"
            "[[['A', 1000.25, 0], ['B', 1001.0, 'p']]]\n");
}

TEST_F(RegistryTest, GroupChangeCheck) {
  const AlertEntry own = entry("A", kBase);
  AlertGroup copy, scratch;
  ASSERT_TRUE(join(own, copy));
  EXPECT_FALSE(registry.group_changed(own, copy, false));

  const AlertEntry late = entry("B", kBase + 5);
  join(late, scratch);
  EXPECT_TRUE(registry.group_changed(own, copy, false));
  EXPECT_EQ(copy, (AlertGroup{own, late}));
  EXPECT_FALSE(registry.group_changed(own, copy, false));

  // Once the sweep has dropped the own entry, no group holds it: no change is reported and the
  // copy (with the own page) stays as it was.
  clock.set(kBase + 300.5);  // A is stale, B is not
  CaptureStdout();
  registry.clear_stale_alerts();
  GetCapturedStdout();
  EXPECT_FALSE(registry.group_changed(own, copy, false));
  EXPECT_EQ(copy, (AlertGroup{own, late}));
}

TEST_F(RegistryTest, GroupChangeSeesSweepRemovingAJoinedEntry) {
  const AlertEntry joined = entry("B", kBase - 10);  // older than the owner's page
  const AlertEntry own = entry("A", kBase);
  AlertGroup copy, scratch;
  join(own, copy);
  join(joined, scratch);
  ASSERT_TRUE(registry.group_changed(own, copy, false));
  clock.set(kBase + 295);  // B is 305 s old, A 295 s
  CaptureStdout();
  registry.clear_stale_alerts();
  GetCapturedStdout();
  EXPECT_TRUE(registry.group_changed(own, copy, false));
  EXPECT_EQ(copy, AlertGroup{own});
}

TEST_F(RegistryTest, LeaveNormal) {
  clock.set(1234.5);
  AlertGroup copy;
  join(entry("A", 1200), copy);
  CaptureStdout();
  registry.leave(copy);
  EXPECT_EQ(GetCapturedStdout(), "RETURNING AND REMOVING STUFF HERE at 1234.5\nalert_list:  []\n");
  EXPECT_TRUE(registry.empty());
}

TEST_F(RegistryTest, LeaveWithoutEqualGroupKeepsRegistryAndPrintsTrace) {
  clock.set(1234.5);
  AlertGroup copy, scratch;
  join(entry("A", 1200), copy);
  join(entry("B", 1210), scratch);  // joined after the owner's last check
  CaptureStdout();
  registry.leave(copy);
  const auto lines = lines_of(GetCapturedStdout());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "RETURNING AND REMOVING STUFF HERE at 1234.5");
  EXPECT_EQ(lines[1], "alert_list_local:  [['A', 1200.0, 0]]");
  EXPECT_EQ(lines[2].rfind("Traceback (", 0), 0u) << lines[2];
  EXPECT_EQ(lines[4], "alert_list:  [[['A', 1200.0, 0], ['B', 1210.0, 0]]]");
  EXPECT_EQ(registry.text(), "[[['A', 1200.0, 0], ['B', 1210.0, 0]]]");
}

TEST_F(RegistryTest, LeaveAfterFailure) {
  AlertGroup copy, scratch;
  const AlertEntry own = entry("A", 1200), joined = entry("B", 1210, "x");
  join(own, copy);
  join(joined, scratch);
  registry.group_changed(own, copy, false);

  CaptureStdout();
  EXPECT_EQ(registry.leave_after_failure(copy), (AlertGroup{own, joined}));
  EXPECT_EQ(GetCapturedStdout(),
            "something went wrong in alert thread - removing alert_list_local:  "
            "[['A', 1200.0, 0], ['B', 1210.0, 'x']]\n");
  EXPECT_TRUE(registry.empty());
}

TEST_F(RegistryTest, LeaveAfterFailureWithStaleCopyReturnsGroupAndClosesIt) {
  AlertGroup copy, scratch;
  const AlertEntry own = entry("A", 1200), joined = entry("B", 1210);
  join(own, copy);
  join(joined, scratch);  // the owner failed before it noticed this join

  CaptureStdout();
  const AlertGroup held = registry.leave_after_failure(copy);
  const auto lines = lines_of(GetCapturedStdout());
  // The caller can reactivate the joined page that nobody will deliver.
  EXPECT_EQ(held, (AlertGroup{own, joined}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "something went wrong in alert thread - removing alert_list_local:  "
            "[['A', 1200.0, 0]]");
  EXPECT_EQ(lines[1].rfind("Traceback (", 0), 0u);
  // The left-behind group takes no more pages: the next one opens a group of its own.
  AlertGroup next;
  EXPECT_TRUE(join(entry("C", 1215), next));
}

TEST_F(RegistryTest, LeaveAfterFailureWithNoGroupReturnsCopy) {
  AlertGroup copy{entry("A", 1200)};
  CaptureStdout();
  EXPECT_EQ(registry.leave_after_failure(copy), copy);
  GetCapturedStdout();
}

TEST_F(RegistryTest, StaleSweep) {
  for (const char* d : {"Early", "Old", "Mid"}) {
    add_tone(d);
    registry.deactivate(d);
    ASSERT_FALSE(active(d));
  }
  AlertGroup c1, c2, scratch;
  join(entry("Early", 970), c1);  // its own group (30 s before Old)
  join(entry("Old", 1000), c2);
  join(entry("Mid", 1010, "m"), scratch);  // joins Old's group

  clock.set(1270);  // Early exactly 300 s old: stays
  CaptureStdout();
  registry.clear_stale_alerts();
  EXPECT_EQ(GetCapturedStdout(), "checking for stale alerts to clear out  1270.0\n");
  EXPECT_FALSE(active("Early"));

  clock.set(1270.000001);
  CaptureStdout();
  registry.clear_stale_alerts();
  EXPECT_EQ(GetCapturedStdout(),
            "checking for stale alerts to clear out  1270.000001\n"
            "found a stale alert to clear out:  ['Early', 970.0, 0]\n"
            "Adding Early detection back to active after 0 second delay\n");
  EXPECT_TRUE(active("Early"));
  EXPECT_EQ(registry.text(), "[[['Old', 1000.0, 0], ['Mid', 1010.0, 'm']]]");

  clock.set(1310.5);  // both Old (310.5) and Mid (300.5) are stale: group emptied and removed
  CaptureStdout();
  registry.clear_stale_alerts();
  EXPECT_EQ(GetCapturedStdout(),
            "checking for stale alerts to clear out  1310.5\n"
            "found a stale alert to clear out:  ['Old', 1000.0, 0]\n"
            "Adding Old detection back to active after 0 second delay\n"
            "found a stale alert to clear out:  ['Mid', 1010.0, 'm']\n"
            "Adding Mid detection back to active after 0 second delay\n");
  EXPECT_TRUE(active("Old"));
  EXPECT_TRUE(active("Mid"));
  EXPECT_TRUE(registry.empty());

  // The owner's leave then finds no group.
  CaptureStdout();
  registry.leave(c2);
  EXPECT_NE(GetCapturedStdout().find("alert_list_local:  [['Old', 1000.0, 0]]"), std::string::npos);
}

TEST_F(RegistryTest, StaleSweepOfEmptyRegistryPrintsOneLine) {
  clock.set(5);
  CaptureStdout();
  registry.clear_stale_alerts();
  EXPECT_EQ(GetCapturedStdout(), "checking for stale alerts to clear out  5.0\n");
}

TEST_F(RegistryTest, ResetTones) {
  add_tone("Engine 5");
  registry.deactivate("Engine 5");
  ASSERT_FALSE(active("Engine 5"));
  CaptureStdout();
  registry.reset_tones(Delay(0), "Engine 5");
  EXPECT_EQ(GetCapturedStdout(), "Adding Engine 5 detection back to active after 0 second delay\n");
  EXPECT_TRUE(active("Engine 5"));

  // A description no longer in the table prints its line and changes nothing.
  CaptureStdout();
  registry.reset_tones(Delay(0), "Gone");
  EXPECT_EQ(GetCapturedStdout(), "Adding Gone detection back to active after 0 second delay\n");
  EXPECT_FALSE(tones.get("Gone").has_value());
  EXPECT_EQ(tones.size(), 1u);
}

TEST_F(RegistryTest, ResetTonesWaitsItsDelay) {
  add_tone("Engine 5");
  registry.deactivate("Engine 5");
  CaptureStdout();
  std::thread timer([this] { registry.reset_tones(Delay(60.0), "Engine 5"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(active("Engine 5"));  // still inside its 60-second delay
  request_stop();                    // orderly exit ends the wait early
  timer.join();
  reset_stop_for_tests();
  EXPECT_EQ(GetCapturedStdout(),
            "Adding Engine 5 detection back to active after 60.0 second delay\n");
}

TEST_F(RegistryTest, ClosedGroupTakesNoJoins) {
  const AlertEntry own = entry("A", kBase);
  AlertGroup copy, late_copy;
  ASSERT_TRUE(join(own, copy));
  // The last check of the recording loop finds no change and closes the group.
  EXPECT_FALSE(registry.group_changed(own, copy, true));
  const AlertEntry late = entry("B", kBase + 5);
  EXPECT_TRUE(join(late, late_copy));  // opens a group of its own
  EXPECT_EQ(registry.text(), registry_text({AlertGroup{own}, AlertGroup{late}}));
  // A page near both joins through the open group only.
  const AlertEntry third = entry("C", kBase + 3);
  AlertGroup third_copy;
  EXPECT_FALSE(join(third, third_copy));
  EXPECT_EQ(registry.text(), registry_text({AlertGroup{own}, AlertGroup{late, third}}));
  // The owner of the closed group leaves normally.
  CaptureStdout();
  registry.leave(copy);
  EXPECT_EQ(GetCapturedStdout().find("alert_list_local"), std::string::npos);
}

TEST_F(RegistryTest, ChangedGroupStaysOpenOnFinalCheck) {
  const AlertEntry own = entry("A", kBase);
  AlertGroup copy, scratch;
  join(own, copy);
  join(entry("B", kBase + 5), scratch);
  // A change found on the last chunk: the copy is refreshed and recording goes on, still open.
  EXPECT_TRUE(registry.group_changed(own, copy, true));
  EXPECT_FALSE(join(entry("C", kBase + 8), scratch));
  EXPECT_TRUE(registry.group_changed(own, copy, true));
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_FALSE(registry.group_changed(own, copy, true));
  EXPECT_TRUE(join(entry("D", kBase + 9), scratch));
}

TEST_F(RegistryTest, CloseGroupForZeroLengthRecording) {
  const AlertEntry own = entry("A", kBase);
  const AlertEntry joined = entry("B", kBase + 2);
  AlertGroup copy, scratch;
  join(own, copy);
  join(joined, scratch);
  registry.close_group(own, copy);
  EXPECT_EQ(copy, (AlertGroup{own, joined}));  // refreshed before closing
  EXPECT_TRUE(join(entry("C", kBase + 4), scratch));
  CaptureStdout();
  registry.leave(copy);
  EXPECT_EQ(GetCapturedStdout().find("alert_list_local"), std::string::npos);
  EXPECT_EQ(registry.text(), registry_text({AlertGroup{entry("C", kBase + 4)}}));
}

TEST_F(RegistryTest, ClosingFollowsTheOwnerAfterTheSweepDroppedItsEntry) {
  const AlertEntry joined = entry("B", kBase + 15);
  const AlertEntry own = entry("A", kBase);
  AlertGroup copy, scratch;
  join(own, copy);
  join(joined, scratch);
  clock.set(kBase + 301);  // A is stale, B is not
  CaptureStdout();
  registry.clear_stale_alerts();
  GetCapturedStdout();
  registry.close_group(own, copy);
  // The group that the owner created is closed even though its own entry is gone.
  EXPECT_TRUE(join(entry("C", kBase + 20), scratch));
}

// Pages arriving at the same moment from several threads, while the owner runs its final
// check and the main loop sweeps: every page ends up in exactly one group, and a page that
// joined the owner's group before it closed is in the owner's final copy.
TEST_F(RegistryTest, ConcurrentJoins) {
  constexpr int kPages = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    FakeClock round_clock{kBase};
    AlertRegistry reg(tones, round_clock);
    const double base = kBase + round * 1000.0;

    // Phase 1: the first wave races for ownership.
    std::vector<AlertGroup> copies(kPages);
    std::vector<int> owner_flags(kPages, 0);
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    CaptureStdout();
    std::thread sweeper([&] {
      while (!done) {
        reg.clear_stale_alerts();
        (void)reg.empty();
        (void)reg.text();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::vector<std::thread> wave;
    for (int i = 0; i < kPages; ++i) {
      wave.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        owner_flags[i] =
            reg.join_or_create(entry("W" + std::to_string(i), base + i), copies[i]) ? 1 : 0;
      });
    }
    go = true;
    for (auto& t : wave) t.join();
    int owners = 0, owner_index = -1;
    for (int i = 0; i < kPages; ++i) {
      if (owner_flags[i]) {
        ++owners;
        owner_index = i;
      }
    }
    ASSERT_EQ(owners, 1);
    AlertGroup copy = copies[owner_index];
    const AlertEntry own = copy.front();

    // Phase 2: a second wave joins while the owner runs its last checks.
    std::vector<AlertGroup> late_copies(kPages);
    wave.clear();
    go = false;
    for (int i = 0; i < kPages; ++i) {
      wave.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        reg.join_or_create(entry("L" + std::to_string(i), base + 10 + i), late_copies[i]);
      });
    }
    go = true;
    while (reg.group_changed(own, copy, true)) {
    }
    for (auto& t : wave) t.join();
    done = true;
    sweeper.join();
    reg.leave(copy);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out.find("alert_list_local"), std::string::npos);
    EXPECT_GE(copy.size(), static_cast<std::size_t>(kPages));
    // Entries not in the owner's copy are all in other groups.
    EXPECT_EQ(copy.size() + count_of(reg.text(), "['"), static_cast<std::size_t>(2 * kPages));
  }
}

}  // namespace
}  // namespace halvane
