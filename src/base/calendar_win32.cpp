#include <time.h>

#include <chrono>

#include "base/calendar.h"

namespace halvane {
namespace {

// The Gregorian date and time of seconds since 1970 read as UTC, for any year the calendar of
// std::chrono holds.
bool gregorian(long long seconds, std::tm& out) {
  using namespace std::chrono;
  const sys_seconds when{std::chrono::seconds{seconds}};
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  if (!date.ok()) return false;
  const hh_mm_ss<std::chrono::seconds> time{when - day};
  std::tm result{};
  result.tm_year = static_cast<int>(date.year()) - 1900;
  result.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  result.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  result.tm_hour = static_cast<int>(time.hours().count());
  result.tm_min = static_cast<int>(time.minutes().count());
  result.tm_sec = static_cast<int>(time.seconds().count());
  result.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  result.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
  result.tm_isdst = 0;
  out = result;
  return true;
}

}  // namespace

bool local_calendar(std::time_t seconds, std::tm& out) {
  std::tm result{};
  if (seconds >= 0 && localtime_s(&result, &seconds) == 0) {
    out = result;
    return true;
  }
  // Before 1970 (or just after it, west of Greenwich): the zone's standard offset, in seconds
  // west of UTC, as the runtime read it from TZ or the system.
  _tzset();
  return gregorian(static_cast<long long>(seconds) - _timezone, out);
}

bool utc_calendar(std::time_t seconds, std::tm& out) {
  std::tm result{};
  if (seconds >= 0 && gmtime_s(&result, &seconds) == 0) {
    out = result;
    return true;
  }
  return gregorian(seconds, out);
}

}  // namespace halvane
