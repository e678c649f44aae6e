/*
 * Turns doubles into text and epoch times into calendar stamps, and reads one of those stamps
 * back. The time formatters run split_time, which rejects values that are not finite, then
 * local_tm or utc_tm, then strftime_text, so a bad time ends as std::invalid_argument rather than
 * as odd text. format_decimal builds its text from the digits of std::to_chars, and the error
 * messages use it too. round_half_even changes the thread's rounding mode only for its one
 * rounding.
 */
#include "base/format.h"

#include <cerrno>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string_view>

#include "base/calendar.h"

namespace halvane {
namespace {

// Whole seconds (floor) and microseconds of an epoch time, without rounding across a second.
struct SplitTime {
  time_t seconds;
  long micro;
};

// Flooring keeps micro non-negative before the epoch too: -0.25 becomes second -1 and 750000
// microseconds.
SplitTime split_time(double epoch_seconds) {
  if (!std::isfinite(epoch_seconds)) {
    throw std::invalid_argument("time is not a finite number: " + format_decimal(epoch_seconds));
  }
  double whole = std::floor(epoch_seconds);
  long long micro = std::llround((epoch_seconds - whole) * 1e6);
  // Rounding can reach a full second: 1.9999996 gives 1000000 here, which is carried to make
  // second 2 and micro 0. Without the carry the six-digit field of the stamps would grow to seven.
  if (micro >= 1000000) {
    whole += 1.0;
    micro -= 1000000;
  }
  return {static_cast<time_t>(whole), static_cast<long>(micro)};
}

struct tm local_tm(time_t seconds) {
  struct tm out {};
  if (!local_calendar(seconds, out)) {
    throw std::invalid_argument("time out of range for local time");
  }
  return out;
}

struct tm utc_tm(time_t seconds) {
  struct tm out {};
  if (!utc_calendar(seconds, out)) {
    throw std::invalid_argument("time out of range for UTC");
  }
  return out;
}

std::string strftime_text(const char* format, const struct tm& when) {
  char buffer[128];
  // strftime returns 0 when the text does not fit, so an overlong format would give an empty
  // string; the formats used here stay far below 128 bytes.
  size_t length = std::strftime(buffer, sizeof buffer, format, &when);
  return std::string(buffer, length);
}

// Reads exactly `count` decimal digits at `text[pos]`.
int read_digits(std::string_view text, size_t pos, size_t count) {
  // There is no bounds check: the caller must ensure that pos + count lies within text, as
  // parse_log_stamp does with its length test.
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') {
      throw std::invalid_argument("log stamp is not a date-time: \"" + std::string(text) + "\"");
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string format_decimal(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in the form [-]d[.ddd]e[+-]xx.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<size_t>(result.ptr - buffer));

  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  // The scientific form has an 'e' in every finite value, and nan and the infinities have returned
  // above.
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  // atoi needs a terminated string, which a view into buffer is not.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }

  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      // 60.0 arrives as digits "6" with exponent 1, so one zero pads it to "60" before ".0";
      // 1234.5 arrives as "12345" with exponent 3, so the point goes after four digits.
      size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    out += exp_text;
  }
  return out;
}

long long round_half_even(double value) {
  if (!std::isfinite(value)) {
    throw std::domain_error("cannot round " + format_decimal(value) + " to a whole number");
  }
  // The rounding mode is per thread; make sure this one rounds to nearest, halves to even.
  int mode = std::fegetround();
  if (mode != FE_TONEAREST) std::fesetround(FE_TONEAREST);
  double rounded = std::nearbyint(value);
  // Restored before anything below can throw, so the caller's mode survives on both paths.
  if (mode != FE_TONEAREST) std::fesetround(mode);
  // 2^63 is exactly representable; everything from there up does not fit.
  if (rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) {
    throw std::domain_error("cannot round " + format_decimal(value) + " to a whole number");
  }
  // Converting a double outside the range is undefined behaviour, so the check has to come first;
  // -2^63 itself still fits.
  return static_cast<long long>(rounded);
}

std::string display_time(double epoch_seconds) {
  return strftime_text("%H:%M:%S on %m/%d/%y", local_tm(split_time(epoch_seconds).seconds));
}

std::string file_time(double epoch_seconds) {
  return strftime_text("%Y_%m_%d_%H_%M_%S", local_tm(split_time(epoch_seconds).seconds));
}

std::string service_time(double epoch_seconds) {
  return strftime_text("%Y-%m-%dT%H:%M:%SZ", utc_tm(split_time(epoch_seconds).seconds));
}

std::string log_stamp(double epoch_seconds) {
  SplitTime t = split_time(epoch_seconds);
  char micro[8];
  // Zero padding (5 becomes "000005") keeps the fixed width that parse_log_stamp insists on.
  std::snprintf(micro, sizeof micro, "%06ld", t.micro);
  return strftime_text("%Y-%m-%d_%H_%M_%S_", local_tm(t.seconds)) + micro;
}

double parse_log_stamp(const std::string& stamp) {
  // YYYY-MM-DD_HH_MM_SS_ffffff
  //           1111111111222222
  // 01234567890123456789012345
  auto bad = [&stamp]() {
    return std::invalid_argument("log stamp is not a date-time: \"" + stamp + "\"");
  };
  if (stamp.size() != 26 || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != '_' ||
      stamp[13] != '_' || stamp[16] != '_' || stamp[19] != '_') {
    throw bad();
  }
  struct tm fields {};
  fields.tm_year = read_digits(stamp, 0, 4) - 1900;
  fields.tm_mon = read_digits(stamp, 5, 2) - 1;
  fields.tm_mday = read_digits(stamp, 8, 2);
  fields.tm_hour = read_digits(stamp, 11, 2);
  fields.tm_min = read_digits(stamp, 14, 2);
  fields.tm_sec = read_digits(stamp, 17, 2);
  int micro = read_digits(stamp, 20, 6);
  if (fields.tm_year + 1900 < 1 || fields.tm_mon < 0 || fields.tm_mon > 11 || fields.tm_mday < 1 ||
      fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 59) {
    throw bad();
  }
  // mktime rewrites its argument, so it gets a copy and the fields as read remain for the
  // comparison below.
  struct tm normalised = fields;
  // -1 makes mktime work out for itself whether daylight saving time applies.
  normalised.tm_isdst = -1;
  errno = 0;
  time_t seconds = mktime(&normalised);
  // -1 is also the valid time one second before the epoch, so errno, cleared above, decides.
  if (seconds == static_cast<time_t>(-1) && errno != 0) throw bad();
  // A day past the month's end (February 30) is moved into the next month by mktime.
  if (normalised.tm_mday != fields.tm_mday || normalised.tm_mon != fields.tm_mon) throw bad();
  return static_cast<double>(seconds) + micro / 1e6;
}

std::string iso_local_time(double epoch_seconds) {
  SplitTime t = split_time(epoch_seconds);
  std::string out = strftime_text("%Y-%m-%d %H:%M:%S", local_tm(t.seconds));
  if (t.micro != 0) {
    // A point, six digits and the terminator fill these 8 bytes exactly.
    char micro[8];
    std::snprintf(micro, sizeof micro, ".%06ld", t.micro);
    out += micro;
  }
  return out;
}

double now_seconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The division truncates to whole microseconds: 123456789 ns gives .123456.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000) / 1e6;
}

}  // namespace halvane
