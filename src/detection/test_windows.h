// Test windows of a tone set: the times at which a county's scheduled test page is heard.
//
// The tone-set key test_windows holds a list separated by commas or semicolons, each entry a
// weekday and a span of local time, e.g. "Wed 12:00-12:15, Sat 09:00-09:30". The weekday is
// its English name or its first three letters, in any case; the times are HH:MM on the 24-hour
// clock, the start before the end, the end inclusive to the minute (12:15 covers 12:15:59).
// An entry that does not read so is reported and left out; the others still count.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace halvane {

struct TestWindow {
  int weekday = 0;       // 0 Sunday .. 6 Saturday, as struct tm counts
  int start_minute = 0;  // minutes after midnight
  int end_minute = 0;    // inclusive
};

struct ParsedTestWindows {
  std::vector<TestWindow> windows;
  std::vector<std::string> bad;  // the entries left out, as written
};

ParsedTestWindows parse_test_windows(const std::string& text);

// Whether the local time `local` falls inside one of the windows.
bool in_test_window(const std::vector<TestWindow>& windows, const std::tm& local);
// The same for a wall-clock time in seconds since the epoch, read in the local time zone.
bool in_test_window(const std::string& text, double epoch_seconds);

}  // namespace halvane
