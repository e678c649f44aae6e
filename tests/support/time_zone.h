// Sets the process's local time zone (TZ) for one scope and restores the previous one after;
// and the seconds since 1970 of a local date and time. The Windows C runtime reads only the
// "NAME[+-]hh[:mm]DST" form of TZ (with the US daylight-saving dates): the zone names the tests
// use are given to it in that form.
#pragma once

#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace halvane::test_support {

inline void set_time_zone_variable(const char* zone) {
#ifdef _WIN32
  static const struct {
    const char* name;
    const char* windows;
  } kZones[] = {{"UTC", "UTC0"}, {"America/Chicago", "CST6CDT"}, {"Asia/Kolkata", "IST-5:30"}};
  for (const auto& z : kZones) {
    if (std::strcmp(zone, z.name) == 0) zone = z.windows;
  }
  _putenv_s("TZ", zone);  // an empty value removes the variable
  _tzset();
#else
  if (zone[0] != '\0') {
    setenv("TZ", zone, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
#endif
}

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    set_time_zone_variable(zone);
  }
  ~ScopedTimeZone() { set_time_zone_variable(previous_ ? previous_->c_str() : ""); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// The local date and time in seconds since 1970 (daylight saving as the zone has it then).
inline double local_seconds(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<double>(std::mktime(&t));
}

}  // namespace halvane::test_support
