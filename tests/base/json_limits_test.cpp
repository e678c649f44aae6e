#include "base/json_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane {
namespace {

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonLimits, DepthIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  };
  const Case cases[] = {
      {"", 1, true},
      {"42", 0, true},
      {"[]", 1, true},
      {"[[]]", 1, false},
      {R"({"a":[1,{"b":2}]})", 3, true},
      {R"({"a":[1,{"b":2}]})", 2, false},
      // Brackets and escaped quotes inside strings are text, not nesting.
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["a\"[[[", "\\"])", 1, true},
      {R"(["\\", [[]]])", 2, false},
      // Siblings do not add up; only nesting does.
      {"[[],[],[],[]]", 2, true},
      // Closers without openers are the parser's to refuse, not a negative depth.
      {"]]]][[", 2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_depth_within(c.text, c.limit), c.within) << c.text << " limit " << c.limit;
  }
}

TEST(JsonLimits, TheDefaultLimitRefusesDeepCallsWithoutRecursing) {
  EXPECT_TRUE(json_depth_within(nested(kMaxJsonDepth, '[', ']')));
  EXPECT_FALSE(json_depth_within(nested(kMaxJsonDepth + 1, '{', '}')));
  // A million levels: a recursive scan would overflow the stack here.
  EXPECT_FALSE(json_depth_within(nested(1'000'000, '[', ']')));
}

}  // namespace
}  // namespace halvane
