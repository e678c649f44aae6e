// The tone-set key table against the README and against itself.
#include "detection/tone_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "settings/settings.h"
#include "support/readme_table.h"

namespace halvane {
namespace {

std::string readme_kind(const ToneKey& entry) {
  if (entry.check == ToneKey::Check::time) return "text `HH:MM`";
  switch (entry.form) {
    case ToneKey::Form::decimal:
      return "decimal";
    case ToneKey::Form::whole:
      return "whole";
    case ToneKey::Form::text:
      break;
  }
  return "text";
}

std::string readme_default(const ToneKey& entry) {
  if (entry.fallback == nullptr) {
    switch (entry.sets) {
      case ToneKey::Sets::two_tone:
        return "**required** (A/B)";
      case ToneKey::Sets::long_tone:
        return "**required** (long)";
      case ToneKey::Sets::every:
        break;
    }
    return "**required**";
  }
  if (*entry.fallback == '\0') return "empty";
  return std::string("`") + entry.fallback + "`";
}

// The README's tones.cfg tables name every key the program reads, with its kind and default.
TEST(ToneKeys, MatchTheReadme) {
  test_support::expect_readme_matches("### `tones.cfg`", tone_keys(), readme_kind, readme_default);
}

// A fallback that does not read as its kind, or lies outside the key's limits, would silently
// give another value than the README and the editor show.
TEST(ToneKeys, FallbacksReadAsTheirKindWithinTheirLimits) {
  for (const ToneKey& entry : tone_keys()) {
    SCOPED_TRACE(entry.key);
    if (entry.fallback == nullptr) continue;
    if (entry.form == ToneKey::Form::decimal) {
      double value = 0;
      ASSERT_TRUE(parse_decimal(entry.fallback, value));
      EXPECT_GE(value, entry.lowest);
      EXPECT_LE(value, entry.highest);
    } else if (entry.form == ToneKey::Form::whole) {
      long long value = 0;
      EXPECT_TRUE(parse_whole(entry.fallback, value));
    }
    EXPECT_EQ(find_tone_key(entry.key), &entry) << "declared twice";
  }
}

}  // namespace
}  // namespace halvane
