/*
 * Checks the weekly test windows from text to decision: the parser splits a setting into windows
 * and rejected entries, and the window check is then asked about local calendar times and about
 * epoch times. The epoch test fixes the time zone, because its answer depends on it.
 */
#include "detection/test_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/time_zone.h"

namespace halvane {
namespace {

// Weekdays count from Sunday as 0, as std::tm has it; the fields left at zero play no part in
// these cases.
std::tm at(int weekday, int hour, int minute) {
  std::tm t{};
  t.tm_wday = weekday;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

TEST(TestWindows, ParseKeepsGoodEntriesAndNamesTheBadOnes) {
  // Commas and semicolons both separate, day names may be full and in either case, and the empty
  // entry between two commas lands in neither list.
  const ParsedTestWindows p = parse_test_windows(
      " Wed 12:00-12:15; saturday 9:00 - 9:30,SUN 23:59-23:59,, Fri 13:00-12:00, Xyz 10:00-11:00,"
      " Mon 24:00-24:10, Tue 10:00, Thu 1000-1100");
  ASSERT_EQ(p.windows.size(), 3u);
  EXPECT_EQ(p.windows[0].weekday, 3);
  EXPECT_EQ(p.windows[0].start_minute, 12 * 60);
  EXPECT_EQ(p.windows[0].end_minute, 12 * 60 + 15);
  EXPECT_EQ(p.windows[1].weekday, 6);
  EXPECT_EQ(p.windows[1].start_minute, 9 * 60);
  // Equal start and end are accepted; as the end minute counts, that window lasts one minute.
  EXPECT_EQ(p.windows[2].weekday, 0);
  EXPECT_EQ(p.bad, (std::vector<std::string>{"Fri 13:00-12:00", "Xyz 10:00-11:00",
                                             "Mon 24:00-24:10", "Tue 10:00", "Thu 1000-1100"}));
  EXPECT_TRUE(parse_test_windows("").windows.empty());
  EXPECT_TRUE(parse_test_windows("").bad.empty());
}

TEST(TestWindows, InsideIsTheWeekdayAndTheSpanToTheEndMinute) {
  const auto windows = parse_test_windows("Wed 12:00-12:15").windows;
  struct Case {
    std::tm when;
    bool inside;
  };
  const Case cases[] = {
      {at(3, 11, 59), false}, {at(3, 12, 0), true},  {at(3, 12, 15), true},
      {at(3, 12, 16), false}, {at(4, 12, 5), false}, {at(2, 12, 5), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_test_window(windows, c.when), c.inside)
        << c.when.tm_wday << " " << c.when.tm_hour << ":" << c.when.tm_min;
  }
}

TEST(TestWindows, EpochTimesAreReadInTheLocalZone) {
  test_support::ScopedTimeZone zone("EST5");
  // 2026-12-16 17:05 UTC is Wednesday 12:05 at UTC-5.
  const double wednesday_noon_local = 1797440700;
  EXPECT_TRUE(in_test_window("Wed 12:00-12:15", wednesday_noon_local));
  // This would be true if the time were read as UTC.
  EXPECT_FALSE(in_test_window("Wed 17:00-17:15", wednesday_noon_local));
  EXPECT_FALSE(in_test_window("", wednesday_noon_local));
}

}  // namespace
}  // namespace halvane
