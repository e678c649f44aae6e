// Seconds since 1970 broken down into a calendar date and time, in the local zone or in UTC.
// Every local or UTC date the program prints or compares goes through here. POSIX's localtime_r
// and gmtime_r take any time; Windows' C runtime refuses times before 1970, so its file breaks
// those down itself: UTC by the Gregorian calendar, local time at the zone's standard offset
// (the runtime keeps no daylight-saving rules for those years).
#pragma once

#include <ctime>

namespace halvane {

// False only for a time the calendar cannot hold; `out` is then left as it was.
bool local_calendar(std::time_t seconds, std::tm& out);
bool utc_calendar(std::time_t seconds, std::tm& out);

}  // namespace halvane
