// Tone set records built from tone file sections: kinds, defaults, limits, clean-up, toneArray.
#include "detection/tone_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "settings/ini.h"

namespace halvane {
namespace {

// Builds ToneSet records from INI text held in the tests and compares the resulting fields and
// toneArray with fixed values. Text goes through doc_of into an IniDocument, and build_tone_set
// then picks one section by name; ab_set and long_set do both steps for a section that already has
// its required keys, so a test adds just the lines it is about. tone_count, which turns seconds
// into a number of array entries, and clean_description are also tested on their own. No state is
// shared between tests, so they can run in any order.
IniDocument doc_of(const std::string& text) { return IniDocument::parse(text, "tones.cfg"); }

// One A/B section with the required keys plus `extra` lines.
ToneSet ab_set(const std::string& extra) {
  // The extra lines go last, after the section's own keys, so they land in [Tone1] and not in a
  // section of their own.
  return build_tone_set(
      doc_of("[Tone1]\ndescription = Engine 1\natone = 1000\nbtone = 1500\n" + extra), "Tone1");
}

// The long-tone counterpart of ab_set: 800 is the tone value the array tests expect, and the
// section name is what makes build_tone_set ask for longtone instead of atone and btone.
ToneSet long_set(const std::string& extra) {
  return build_tone_set(doc_of("[Longtone1]\ndescription = Tanker\nlongtone = 800\n" + extra),
                        "Longtone1");
}

TEST(ToneCount, LengthsInTenthsOfASecond) {
  struct Case {
    double seconds;
    int entries;
  };
  // One entry stands for 0.2 s. The table fits seconds / 0.2 rounded to the nearest whole number
  // with halves going to the even one: 1.1 gives 5.5 and so 6, while 1.3 gives 6.5 and also 6. In
  // doubles 0.3 / 0.2 falls just short of 1.5, which is why 0.3 gives 1 and not 2. Plain
  // truncation or rounding halves up would break several rows.
  const std::vector<Case> cases = {{0.1, 0}, {0.2, 1},  {0.3, 1},  {0.4, 2},  {0.5, 2}, {0.6, 3},
                                   {0.7, 3}, {0.9, 4},  {1.0, 5},  {1.1, 6},  {1.3, 6}, {1.5, 8},
                                   {1.7, 8}, {2.0, 10}, {4.0, 20}, {6.0, 30}, {8.0, 40}};
  for (const auto& c : cases) EXPECT_EQ(tone_count(c.seconds), c.entries) << c.seconds;
}

TEST(ToneCount, NegativeGivesNoneHugeIsCappedNanThrows) {
  EXPECT_EQ(tone_count(-0.4), 0);
  // Converting a double that is out of range to an integer type is undefined in C++, so the limits
  // have to apply before the conversion.
  EXPECT_EQ(tone_count(-1e300), 0);
  // The cap bounds the memory a single length can ask for: 100000 entries stand for 20000 s.
  EXPECT_EQ(tone_count(1e300), 100000);
  // NaN compares false with everything and so could slip past both limits; it is reported as an
  // error instead of becoming a count.
  EXPECT_THROW(tone_count(std::nan("")), ToneSetError);
}

TEST(ToneSet, SectionNameDecidesTheKind) {
  const std::string long_keys = "description = x\nlongtone = 800\n";
  const std::string ab_keys = "description = x\natone = 1000\nbtone = 1500\n";
  // "Belongs" has "long" in its middle and LONGTONE1 is in capitals, so the kind follows from
  // "long" anywhere in the name, whatever its case.
  for (const std::string name : {"Longtone3", "LONGTONE1", "Belongs"}) {
    ToneSet r = build_tone_set(doc_of("[" + name + "]\n" + long_keys), name);
    EXPECT_EQ(r.toneType, "longTone") << name;
    EXPECT_EQ(r.longTone, 800) << name;
  }
  // Without "long" in the name the section is an A/B one; it need not start with "Tone".
  for (const std::string name : {"Tone1", "Page7"}) {
    ToneSet r = build_tone_set(doc_of("[" + name + "]\n" + ab_keys), name);
    EXPECT_EQ(r.toneType, "abTone") << name;
    EXPECT_EQ(r.Atone, 1000) << name;
    EXPECT_EQ(r.Btone, 1500) << name;
  }
  // A long-tone section does not need atone/btone, and an A/B one not longtone.
  EXPECT_THROW(build_tone_set(doc_of("[Longtone1]\n" + ab_keys), "Longtone1"), ToneSetError);
  EXPECT_THROW(build_tone_set(doc_of("[Tone1]\n" + long_keys), "Tone1"), ToneSetError);
}

TEST(ToneSet, DefaultsWhenKeysAreMissing) {
  ToneSet ab = ab_set("");
  EXPECT_EQ(ab.AtoneLength, 0.6);
  EXPECT_EQ(ab.gapLength, 0);
  EXPECT_EQ(ab.BtoneLength, 0.6);
  // 0.6 s makes three entries per tone, and the gap of 0 adds none between them. In doubles 0.6 /
  // 0.2 is slightly below 3, so cutting off the fraction would lose an entry here.
  EXPECT_EQ(ab.toneArray, (std::vector<double>{1000, 1000, 1000, 1500, 1500, 1500}));
  EXPECT_EQ(ab.excludeFrom, "00:00");
  EXPECT_EQ(ab.excludeTo, "00:00");
  EXPECT_EQ(ab.ignoreAfter, -1);
  EXPECT_EQ(ab.alertCommand, "");
  EXPECT_EQ(ab.playbackDuringRecord, 0);
  EXPECT_EQ(ab.recordDelay, 0);
  EXPECT_EQ(ab.emailSubject, "[d] Page Received at [t]");
  EXPECT_EQ(ab.recordSeconds, 15);
  EXPECT_EQ(ab.toneTolerance, 0.02);
  EXPECT_EQ(ab.releaseTime, 0);
  EXPECT_EQ(ab.textEmailSend, "before record");
  EXPECT_TRUE(ab.Active);

  ToneSet lt = long_set("");
  EXPECT_EQ(lt.longToneLength, 6);
  // 6 s / 0.2 s = 30 entries of the same tone.
  EXPECT_EQ(lt.toneArray, std::vector<double>(30, 800));
}

TEST(ToneSet, LimitsAndToneArrayLengths) {
  struct Case {
    std::string line;
    // A pointer to member lets one table reach different fields; it takes just fields whose type
    // is exactly double.
    double ToneSet::*field;
    double expected;
    std::size_t entries;  // toneArray size; 0 = not checked
  };
  // Entry counts are written as A tone + gap + B tone. A and B lengths are held to 0.2 to 4 s, the
  // tolerance to 0.01 to 0.1, record_seconds to 0 to 120 and release_time to 0 to 15. The gap has
  // no such limits: -2 stays in the field but adds no entries, and 30 gives 150. A value that is
  // no number gives the default, not a limit.
  const std::vector<Case> cases = {
      {"atonelength = 5", &ToneSet::AtoneLength, 4, 20 + 3},
      {"atonelength = 0.1", &ToneSet::AtoneLength, 0.2, 1 + 3},
      {"atonelength = abc", &ToneSet::AtoneLength, 0.6, 3 + 3},
      {"btonelength = 9", &ToneSet::BtoneLength, 4, 3 + 20},
      {"gaplength = 0.1", &ToneSet::gapLength, 0.1, 3 + 0 + 3},
      {"gaplength = 0.2", &ToneSet::gapLength, 0.2, 3 + 1 + 3},
      {"gaplength = -2", &ToneSet::gapLength, -2, 3 + 0 + 3},
      {"gaplength = 30", &ToneSet::gapLength, 30, 3 + 150 + 3},
      {"tone_tolerance = 0.5", &ToneSet::toneTolerance, 0.1, 0},
      {"tone_tolerance = 0.001", &ToneSet::toneTolerance, 0.01, 0},
      {"record_seconds = -5", &ToneSet::recordSeconds, 0, 0},
      {"record_seconds = 500", &ToneSet::recordSeconds, 120, 0},
      {"release_time = 20", &ToneSet::releaseTime, 15, 0},
      {"release_time = -1", &ToneSet::releaseTime, 0, 0},
      {"ignore_after = -30", &ToneSet::ignoreAfter, -30, 0},
      {"record_delay = 2.5", &ToneSet::recordDelay, 2.5, 0},
      {"record_delay = %", &ToneSet::recordDelay, 0, 0},  // unreadable: default
  };
  for (const auto& c : cases) {
    ToneSet r = ab_set(c.line + "\n");
    // Exact comparison of doubles works here because the expected literal and the parsed text or
    // built-in limit are the same decimal number.
    EXPECT_EQ(r.*c.field, c.expected) << c.line;
    if (c.entries != 0) {
      EXPECT_EQ(r.toneArray.size(), c.entries) << c.line;
    }
  }

  ToneSet r = long_set("longtonelength = 10\n");
  // The long tone may last up to 8 s, twice the limit of the A and B tones, which gives 8 / 0.2 =
  // 40 entries.
  EXPECT_EQ(r.longToneLength, 8);
  EXPECT_EQ(r.toneArray, std::vector<double>(40, 800));
  // Zero is raised to the shortest length, 0.2 s; it does not mean "use the default of 6".
  EXPECT_EQ(long_set("longtonelength = 0\n").longToneLength, 0.2);
}

TEST(ToneSet, GapPositionsHoldTheGapMarker) {
  ToneSet r = ab_set("atonelength = 1\ngaplength = 0.4\nbtonelength = 1\n");
  std::vector<double> expected(5, 1000);
  // A gap of 0.4 s takes two entries. They hold 0.001 and not 0, between five entries of each
  // tone.
  expected.insert(expected.end(), 2, 0.001);
  expected.insert(expected.end(), 5, 1500);
  EXPECT_EQ(r.toneArray, expected);
}

TEST(ToneSet, DescriptionCleanUp) {
  // Replacement is one character for one, so the text keeps its length and the space after the
  // colon stays.
  EXPECT_EQ(clean_description("Station 1: Engine/Ladder"), "Station 1_ Engine_Ladder");
  // The literal holds 18 characters, the escaped backslash counting as one.
  EXPECT_EQ(clean_description(".!,;:$%^&*|()?/\\<>"), std::string(18, '_'));
  // Tab, carriage return and line feed each become a space, and runs are not merged: "\r\n" leaves
  // two.
  EXPECT_EQ(clean_description("a\tb\r\nc"), "a b  c");
  EXPECT_EQ(clean_description("Rescue-2 [north] #7 'x' \"y\""), "Rescue-2 [north] #7 'x' \"y\"");

  // A description continued on a second line becomes one line; %% is a literal percent.
  ToneSet r = build_tone_set(
      doc_of("[Tone1]\ndescription = Station 1: Engine\n  Ladder 100%%\natone = 1\nbtone = 2\n"),
      "Tone1");
  // The INI value is read first and cleaned afterwards: %% becomes one percent sign and that
  // becomes one underscore. Cleaning the raw text first would leave two.
  EXPECT_EQ(r.description, "Station 1_ Engine Ladder 100_");
}

TEST(ToneSet, ExcludeHoursGoTogether) {
  struct Case {
    std::string lines;
    std::string from, to;
  };
  // Both keys must be there and readable, or both hours fall back to 00:00. A key that is present
  // but empty still counts as present, so just its own side becomes 00:00 and the other keeps its
  // value.
  const std::vector<Case> cases = {
      {"exclude_from = 22:00\nexclude_to = 06:00\n", "22:00", "06:00"},
      {"exclude_from = 22:00\n", "00:00", "00:00"},
      {"exclude_to = 06:00\n", "00:00", "00:00"},
      {"exclude_from = 22:00\nexclude_to =\n", "22:00", "00:00"},
      {"exclude_from =\nexclude_to = 06:00\n", "00:00", "06:00"},
      {"exclude_from = 22:00\nexclude_to = 6%\n", "00:00", "00:00"},  // unreadable
  };
  for (const auto& c : cases) {
    ToneSet r = ab_set(c.lines);
    EXPECT_EQ(r.excludeFrom, c.from) << c.lines;
    EXPECT_EQ(r.excludeTo, c.to) << c.lines;
  }
}

TEST(ToneSet, TextKeysAndSubject) {
  // The EXCLUDE_EMAILS line shows that key names are matched without regard to case.
  ToneSet r = ab_set(
      "email_subject = [d] test page\nalert_command = echo hi\nmp3_emails = a@b.c, d@e.f\n"
      "text_email_send = after record\nplayback_during_record = 1\nvantry_tone_id = 42\n"
      "EXCLUDE_EMAILS = x@y.z\n");
  EXPECT_EQ(r.emailSubject, "[d] test page");
  EXPECT_EQ(r.alertCommand, "echo hi");
  EXPECT_EQ(r.mp3Emails, "a@b.c, d@e.f");
  EXPECT_EQ(r.textEmailSend, "after record");
  EXPECT_EQ(r.playbackDuringRecord, 1);
  // The id is kept as text, not turned into a number.
  EXPECT_EQ(r.vantryToneId, "42");
  EXPECT_EQ(r.excludeEmails, "x@y.z");

  // An empty subject counts as missing, and so does one with a lone percent sign, which the INI
  // reader cannot expand.
  EXPECT_EQ(ab_set("email_subject =\n").emailSubject, "[d] Page Received at [t]");
  EXPECT_EQ(ab_set("email_subject = 50% off\n").emailSubject, "[d] Page Received at [t]");
  // 1.5 is not a whole number, so the default of 0 is used; it is not cut down to 1.
  EXPECT_EQ(ab_set("playback_during_record = 1.5\n").playbackDuringRecord, 0);
  // The whole command is dropped, not just the percent sign, so no half-read command is left in
  // the record.
  EXPECT_EQ(ab_set("alert_command = say 100%\n").alertCommand, "");
}

TEST(ToneSet, DefaultSectionSuppliesValues) {
  ToneSet r = build_tone_set(
      doc_of("[DEFAULT]\ntone_tolerance = 0.05\n[Tone1]\ndescription = d\natone = 1\nbtone = 2\n"),
      "Tone1");
  // 0.05 lies inside the limits and differs from the built-in 0.02, so it can only have come from
  // [DEFAULT].
  EXPECT_EQ(r.toneTolerance, 0.05);
}

TEST(ToneSet, RequiredKeysStopTheBuild) {
  const std::vector<std::string> bad = {
      "[Tone1]\natone = 1000\nbtone = 1500\n",                      // no description
      "[Tone1]\ndescription = 100%\natone = 1000\nbtone = 1500\n",  // unreadable description
      "[Tone1]\ndescription = d\nbtone = 1500\n",                   // no atone
      "[Tone1]\ndescription = d\natone = 1000\nbtone = fifteen\n",  // btone not a number
      "[Longtone1]\ndescription = d\nlongtone =\n",                 // empty longtone
  };
  for (const auto& text : bad) {
    IniDocument doc = doc_of(text);
    // The document is parsed outside the macro, so a parse error would fail the test instead of
    // passing for the expected exception.
    EXPECT_THROW(build_tone_set(doc, doc.sections().front()), ToneSetError) << text;
  }
  // A try block is used because the message matters too: it has to name both the section and the
  // missing key, so that the entry can be found in the file.
  try {
    build_tone_set(doc_of("[Tone4]\ndescription = d\natone = 1000\n"), "Tone4");
    FAIL() << "no exception";
  } catch (const ToneSetError& e) {
    EXPECT_NE(std::string(e.what()).find("Tone4"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("btone"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace halvane
