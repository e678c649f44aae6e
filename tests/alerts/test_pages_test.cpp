/*
 * Builds tone records by hand, runs them through detect_synthetic_page, and checks that a record
 * is recognised unless the squelch is too high or its tone array is empty. It also checks the copy
 * made by as_window_test, which mails only the test list and runs no commands. The tests share no
 * state; each builds its own records through the two helpers.
 */
#include "alerts/test_pages.h"

#include <gtest/gtest.h>

#include "detection/tone_set.h"

namespace halvane {
namespace {

ToneSet ab(double a, double b, double gap) {
  ToneSet r;
  r.description = "Engine 5";
  r.toneType = "abTone";
  r.Atone = a;
  r.Btone = b;
  r.AtoneLength = 1;
  r.gapLength = gap;
  r.BtoneLength = 2;
  // Must come last, since the array is derived from the fields set above.
  r.toneArray = build_tone_array(r);
  return r;
}

ToneSet long_tone(double hz) {
  ToneSet r;
  r.description = "Station Long";
  r.toneType = "longTone";
  r.longTone = hz;
  r.longToneLength = 3;
  r.toneArray = build_tone_array(r);
  return r;
}

TEST(TestPages, SyntheticTonesAreRecognisedByTheDetector) {
  struct Case {
    ToneSet record;
    double tone_offset;
  };
  const Case cases[] = {
      {ab(853.2, 960, 0), 0},    {ab(349, 1482.4, 0.4), 0}, {long_tone(1500), 0},
      {ab(853.2, 960, 0), 0.01},  // the calibration is taken out of the synthetic tones
      {long_tone(2200), -0.015},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.description + " " + std::to_string(c.tone_offset));
    ToneSet inactive = c.record;
    inactive.Active = false;  // just paged: a test is still possible
    // The last argument is the squelch: 300 lets the synthetic tones through, while 20000 in the
    // next test does not.
    const auto found = detect_synthetic_page(inactive, c.tone_offset, 300);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->description, c.record.description);
  }
}

TEST(TestPages, TonesTheDetectorCannotHearStartNoPage) {
  // Above the squelch the synthetic tones are never heard.
  EXPECT_FALSE(detect_synthetic_page(ab(853.2, 960, 0), 0, 20000).has_value());
  ToneSet empty = ab(853.2, 960, 0);
  empty.toneArray.clear();
  EXPECT_FALSE(detect_synthetic_page(empty, 0, 300).has_value());
}

TEST(TestPages, WindowTestKeepsOnlyTheTestListAndMarksTheSubjectOnce) {
  ToneSet r = ab(853.2, 960, 0);
  r.mp3Emails = "crew@x.org";
  r.amrEmails = "sms@x.org";
  r.textEmails = "text@x.org";
  r.testEmails = "chief@x.org";
  r.alertCommand = "siren";
  r.postEmailCommand = "post";
  r.vantryToneId = "v1";
  r.emailSubject = "[d] at [t]";
  // Applied twice on purpose: the second pass must neither lose the test list nor add another TEST
  // to the subject.
  const ToneSet t = as_window_test(as_window_test(r));
  EXPECT_EQ(t.mp3Emails, "chief@x.org");
  // The joined text is empty only if all five fields are.
  EXPECT_EQ(t.amrEmails + t.textEmails + t.alertCommand + t.postEmailCommand + t.vantryToneId, "");
  EXPECT_EQ(t.emailSubject, "TEST [d] at [t]");
}

}  // namespace
}  // namespace halvane
