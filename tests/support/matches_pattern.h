// A matcher for a whole string against a regular expression in std::regex's ECMAScript form.
// googletest's MatchesRegex uses the system's POSIX regex on Linux but a small engine of its own
// on Windows that knows no bracket expressions ([0-9]) nor repeats of them; this one reads the
// same everywhere.
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace halvane::test_support {

MATCHER_P(MatchesPattern, pattern, "matches the pattern " + std::string(pattern)) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

}  // namespace halvane::test_support
