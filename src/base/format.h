// Number and time formatting shared by every console line, file name and message.
//
// Decimals are written the way the console lines, settings file and tracking files expect:
// the shortest text that reads back to the same double, with ".0" on whole values
// ("60.0", "1734273123.4567"), exponent form only below 1e-4 and from 1e16 ("1e-05",
// "1e+16"). Rounding to a whole number takes the nearest one, halves to the even neighbour.
// The three time formats (display, file name, service) live here and nowhere else; they
// throw std::invalid_argument for a time that is not a finite number.
#pragma once

#include <string>

namespace halvane {

// Shortest round-trip text of a double, ".0" on whole values; "nan", "inf", "-inf".
std::string format_decimal(double value);

// Nearest whole number, halves to the even neighbour (2.5 -> 2, 3.5 -> 4, -0.5 -> 0).
// Throws std::domain_error for nan, infinities and values outside the range of long long.
long long round_half_even(double value);

// Local time "%H:%M:%S on %m/%d/%y" of seconds since the epoch.
std::string display_time(double epoch_seconds);

// Local time "%Y_%m_%d_%H_%M_%S" (recording file names).
std::string file_time(double epoch_seconds);

// UTC "%Y-%m-%dT%H:%M:%SZ" (responder service).
std::string service_time(double epoch_seconds);

// Local "YYYY-MM-DD_HH_MM_SS_ffffff" used in log file names, and its inverse.
// parse_log_stamp throws std::invalid_argument on text that does not read back.
std::string log_stamp(double epoch_seconds);
double parse_log_stamp(const std::string& stamp);

// Local "YYYY-MM-DD HH:MM:SS" with ".ffffff" appended when the microseconds are not zero.
std::string iso_local_time(double epoch_seconds);

// Current time in seconds since the epoch, with microseconds.
double now_seconds();

}  // namespace halvane
