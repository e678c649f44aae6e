/*
 * Checks a value that is read again through a callback once its period has passed on a monotonic
 * clock, and that stays due when the read throws. The callback returns its own count of calls, so
 * each result shows which read produced it.
 */
#include "base/throttled.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/fake_clock.h"

namespace halvane {
namespace {

using test_support::FakeClock;

TEST(Throttled, ReadsFirstThenOnlyOnceThePeriodHasPassed) {
  FakeClock clock(1000);
  int reads = 0;
  Throttled<int> value(clock, 30, [&] { return ++reads; });
  struct Step {
    double advance;
    int expected;
  };
  // 29.9 + 0.1 reaches the period of 30, which already counts as due. Later 10 + 45 = 55 gives a
  // single further read.
  const Step steps[] = {{0, 1}, {29.9, 1}, {0.1, 2}, {10, 2}, {45, 3}, {0, 3}};
  for (const Step& s : steps) {
    clock.advance(s.advance);
    EXPECT_EQ(value.get(), s.expected) << "after " << s.advance;
  }
  // The wall clock stepping back by an hour changes nothing: the age is monotonic.
  clock.step_wall(-3600);
  EXPECT_EQ(value.get(), 3);
  EXPECT_EQ(reads, 3);
}

TEST(Throttled, AFailedReadKeepsTheLastValueAndIsTriedAgain) {
  FakeClock clock;
  bool fail = false;
  int reads = 0;
  Throttled<int> value(clock, 5, [&] {
    ++reads;
    if (fail) throw std::runtime_error("statfs failed");
    return reads;
  });
  EXPECT_EQ(value.get(), 1);
  clock.advance(5);
  fail = true;
  EXPECT_THROW(value.get(), std::runtime_error);
  EXPECT_THROW(value.get(), std::runtime_error);  // still due: tried again at once
  fail = false;
  // Reads 2 and 3 were counted before they threw, so the first success is read 4.
  EXPECT_EQ(value.get(), 4);
  EXPECT_EQ(value.get(), 4);
}

}  // namespace
}  // namespace halvane
