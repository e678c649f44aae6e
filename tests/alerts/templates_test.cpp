// Templates, recording paths, shell-safe commands, trailing commas and quiet hours.
#include "alerts/templates.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/format.h"
#include "support/time_zone.h"

namespace halvane {
namespace {

using test_support::ScopedTimeZone;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// US Eastern with its daylight-saving rule, independent of the machine's zone and tz data.
class LocalTimeTest : public ::testing::Test {
 protected:
  // Turns a wall-clock time into epoch seconds. It is static, yet its result depends on the zone
  // that zone_ sets, so call it only inside a running test of this fixture. The result is a
  // double, which lets callers add a fraction of a second.
  static double local(int year, int month, int day, int hour, int minute, int second = 0) {
    return test_support::local_seconds(year, month, day, hour, minute, second);
  }

  // POSIX rule: five hours behind UTC, with daylight time from the second Sunday of March to the
  // first Sunday of November. July dates are therefore at UTC-4 and January dates at UTC-5.
  ScopedTimeZone zone_{"EST5EDT,M3.2.0,M11.1.0"};
};

// 14:03:27 on 4 July 2024, Eastern daylight time.
constexpr double kPage = 1720116207.0;

using TemplateTest = LocalTimeTest;

TEST_F(TemplateTest, PageExamples) {
  // Ties the constant to the zone: 14:03:27 at UTC-4 is 18:03:27 UTC. If the zone were not in
  // force, the test would stop here rather than fail on every formatted time below.
  ASSERT_EQ(local(2024, 7, 4, 14, 3, 27), kPage);
  const std::string when = display_time(kPage);
  EXPECT_EQ(fill_subject("[d] Page Received at [t]", "Engine 5", when),
            "Engine 5 Page Received at 14:03:27 on 07/04/24");

  const std::string mp3 = recording_path("Engine 5", kPage, ".mp3");
  const std::string wav = recording_path("Engine 5", kPage, ".wav");
  EXPECT_EQ(mp3, "./audio/Engine_5_2024_07_04_14_03_27.mp3");
  EXPECT_EQ(bare_name(mp3), "Engine_5_2024_07_04_14_03_27.mp3");
  EXPECT_EQ(bare_name("plain.wav"), "plain.wav");

  // The fields are in the order [d], [mp3], [amr], [wav], [t]. A body gets bare file names, while
  // a command gets paths it can open.
  TemplateValues body{"Engine 5", bare_name(mp3), "", bare_name(wav), when};
  EXPECT_EQ(fill_body("[d] [mp3]", body), "Engine 5 Engine_5_2024_07_04_14_03_27.mp3");
  TemplateValues command{"Engine 5", mp3, recording_path("Engine 5", kPage, ".amr"), wav, when};
  EXPECT_EQ(fill_command("notify [wav]", command),
            "notify ./audio/Engine_5_2024_07_04_14_03_27.wav");
  // Paths and times pass through the command filling unchanged.
  const std::string all = "[d]|[mp3]|[amr]|[wav]|[t]";
  // Holds because no value here contains a character that command filling replaces. The bars are
  // template text, and only the values are made safe.
  EXPECT_EQ(fill_command(all, command), fill_body(all, command));

  // A description with a quote names its files the way commands receive them.
  const std::string quoted = recording_path("Station 5's \"Engine\" `1`", kPage, ".mp3");
  // Each unsafe character or blank becomes one underscore, with no merging: the quote, blank and
  // backquote between Engine and 1 give three, and the last backquote plus the separator before
  // the year give two.
  EXPECT_EQ(quoted, "./audio/Station_5_s__Engine___1__2024_07_04_14_03_27.mp3");
  TemplateValues q{"x", quoted, quoted, quoted, when};
  // The path must already be in its made-safe form, or the command would name a file other than
  // the one recorded.
  EXPECT_EQ(fill_command("[mp3]", q), quoted);
}

TEST(Templates, PlaceholderOrderAndUnknownWords) {
  const TemplateValues v{"D", "M", "A", "W", "T"};
  // The template lists the placeholders in reverse to show that their position does not matter.
  // Names are case-sensitive, and unknown ones such as [x] stay as written.
  EXPECT_EQ(fill_body("[t][wav][amr][mp3][d] [d][x] [D] [T] [t]", v), "TWAMD D[x] [D] [T] T");
  // A subject knows only [d] and [t], so the file placeholders are left in the text.
  EXPECT_EQ(fill_subject("[d] [mp3] [amr] [wav] [t]", "D", "T"), "D [mp3] [amr] [wav] T");

  // A value holding a placeholder is changed by the replacements after its own...
  EXPECT_EQ(fill_subject("[d] at [t]", "Page [t] [mp3]", "NOW"), "Page NOW [mp3] at NOW");
  // [d] first becomes "x [t] [wav]"; the later passes for [wav] and [t] then turn that into "x T
  // W".
  EXPECT_EQ(fill_body("[d]", {"x [t] [wav]", "M", "A", "W", "T"}), "x T W");
  // ...but not by the ones before it.
  EXPECT_EQ(fill_body("[mp3]", {"D", "[d]", "A", "W", "T"}), "[d]");
  // A value holding its own placeholder does not recurse.
  EXPECT_EQ(fill_body("[d][d]", {"[d]", "", "", "", ""}), "[d][d]");
}

// An empty list must stay empty rather than become a lone comma, and a list that already ends in a
// comma does not get a second one.
TEST(Templates, TrailingComma) {
  EXPECT_EQ(trailing_comma(""), "");
  EXPECT_EQ(trailing_comma("a@x.com"), "a@x.com,");
  EXPECT_EQ(trailing_comma("a@x.com,"), "a@x.com,");
  EXPECT_EQ(trailing_comma("a@x.com, b@x.com"), "a@x.com, b@x.com,");
}

TEST(Templates, ShellSafeValue) {
  EXPECT_EQ(shell_safe_value("Engine 5 [t] ./audio/E_5.mp3 07/04/24 a-b+c@d"),
            "Engine 5 [t] ./audio/E_5.mp3 07/04/24 a-b+c@d");
  // Replacement is one for one: twelve characters in, twelve underscores out.
  EXPECT_EQ(shell_safe_value("`'\"\\$;|&<>()"), "____________");
  // The literal is split so that the e is not read as another hex digit of \x01. The explicit
  // length covers all ten characters, control characters included.
  EXPECT_EQ(shell_safe_value(std::string("a\nb\rc\td\x01"
                                         "e\x7f",
                                         10)),
            "a_b_c_d_e_");
  // cmd.exe expands %NAME% (and !NAME!) and takes ^ as its escape anywhere in a line, quoted or
  // not; for /bin/sh they are plain characters.
  EXPECT_EQ(shell_safe_value("50% ^done! %PATH%", "%^!"), "50_ _done_ _PATH_");
  // The second argument names extra characters to replace, so the rules for both interpreters can
  // be checked on either platform.
  EXPECT_EQ(shell_safe_value("50% ^done! %PATH%", ""), "50% ^done! %PATH%");
  // The quote and semicolons are replaced, so the value cannot close the template's quotes. The
  // tilde stays, because a shell does not expand it inside double quotes.
  EXPECT_EQ(fill_command("run \"[d]\"", {"x\"; rm -rf ~; \"", "", "", "", ""}),
            "run \"x__ rm -rf ~_ _\"");
}

// Quiet hours ------------------------------------------------------------------------------

using QuietHoursTest = LocalTimeTest;

struct QuietCase {
  const char* name;
  const char* from;
  const char* to;
  int hour, minute, second;
  double fraction;  // added to the local time
  bool removes;
};

// Both ends are exclusive, and a start later than the end means the window runs over midnight. In
// the cases with 00:00 at either end, or with equal ends, nothing is removed. A start of 08:00:59
// counts as 08:00:00, so 08:00:30 is inside.
TEST_F(QuietHoursTest, Windows) {
  const std::vector<QuietCase> cases = {
      {"overnight, late evening", "22:00", "06:00", 23, 30, 0, 0, true},
      {"overnight, early morning", "22:00", "06:00", 5, 59, 0, 0, true},
      {"overnight, midday", "22:00", "06:00", 12, 0, 0, 0, false},
      {"overnight, at its start", "22:00", "06:00", 22, 0, 0, 0, false},
      {"overnight, at its end", "22:00", "06:00", 6, 0, 0, 0, false},
      {"day, at its start", "08:00", "17:00", 8, 0, 0, 0, false},
      {"day, a microsecond later", "08:00", "17:00", 8, 0, 0, 1e-6, true},
      {"day, a microsecond before its end", "08:00", "17:00", 16, 59, 59, 0.999999, true},
      {"day, at its end", "08:00", "17:00", 17, 0, 0, 0, false},
      {"day, evening", "08:00", "17:00", 20, 0, 0, 0, false},
      {"start 00:00", "00:00", "06:00", 3, 0, 0, 0, false},
      {"end 00:00", "22:00", "00:00", 23, 0, 0, 0, false},
      {"equal ends", "08:00", "08:00", 8, 0, 30, 0, false},
      {"seconds after the minute are ignored", "08:00:59", "17:00", 8, 0, 30, 0, true},
      {"single-digit fields", "8:5", "17:0", 8, 6, 0, 0, true},
  };
  for (const QuietCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lists = {"a@x.com, b@x.com,", "b@x.com,", "a@x.com,"};
    // At this size a double still resolves about a quarter of a microsecond, so the cases one
    // microsecond from an end are distinct from the end itself.
    const double now = local(2024, 7, 4, c.hour, c.minute, c.second) + c.fraction;
    // A window in force prints its times, which are discarded here. GoogleTest allows one capture
    // at a time, so each must be collected before the next begins.
    CaptureStdout();
    apply_quiet_hours(lists, c.from, c.to, "b@x.com", now);
    GetCapturedStdout();
    if (c.removes) {
      // A list in force is split, trimmed and rejoined without its trailing comma, so a list
      // holding only the excluded address becomes empty.
      EXPECT_EQ(lists, (std::vector<std::string>{"a@x.com", "", "a@x.com"}));
    } else {
      // Outside the window even the blanks and trailing commas must survive.
      EXPECT_EQ(lists, (std::vector<std::string>{"a@x.com, b@x.com,", "b@x.com,", "a@x.com,"}));
    }
  }
}

TEST_F(QuietHoursTest, PrintsWindowAndNowOnlyWhenInForce) {
  std::vector<std::string> lists = {"a@x.com,"};
  CaptureStdout();
  apply_quiet_hours(lists, "22:00", "06:00", "", local(2024, 7, 4, 23, 30));
  // Both ends are printed with the date of now, so an overnight window shows its end before its
  // start.
  EXPECT_EQ(GetCapturedStdout(), "2024-07-04 22:00:00\n2024-07-04 06:00:00\n2024-07-04 23:30:00\n");
  EXPECT_EQ(lists, std::vector<std::string>{"a@x.com"});  // in the window: rewritten
  lists = {"a@x.com,"};
  CaptureStdout();
  // 03:00 would lie between these ends, but a start of 00:00 keeps the window from applying, so
  // nothing is printed or rewritten.
  apply_quiet_hours(lists, "00:00", "06:00", "a@x.com", local(2024, 7, 4, 3, 0));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(lists, std::vector<std::string>{"a@x.com,"});
}

TEST_F(QuietHoursTest, ExclusionEntries) {
  const double night = local(2024, 1, 15, 23, 30);  // standard time
  struct Case {
    const char* name;
    const char* list;
    const char* exclude;
    const char* expected;
  };
  // Exclusions are split at commas and trimmed; empty pieces and entries without @ are skipped.
  // The rest must equal a whole address, including letter case. Survivors are joined by a comma
  // with no blank.
  const std::vector<Case> cases = {
      {"two addresses, the second excluded", "A@x.com, B@x.com,", "B@x.com", "A@x.com"},
      {"blanks around the entry", "A@x.com,B@x.com,", "  B@x.com  ", "A@x.com"},
      {"entry without @ ignored", "bx.com, A@x.com,", "bx.com", "bx.com,A@x.com"},
      {"several entries, empty pieces", "A@x.com,B@x.com,C@x.com,", "A@x.com,,C@x.com, ",
       "B@x.com"},
      {"letter case matters", "A@x.com,B@x.com,", "b@x.com", "A@x.com,B@x.com"},
      {"every occurrence", "B@x.com,A@x.com,B@x.com,", "B@x.com", "A@x.com"},
      {"all removed", "B@x.com,", "B@x.com", ""},
      {"empty list stays empty", "", "B@x.com", ""},
      {"no exclusions: list tidied", " A@x.com ,, B@x.com ,", "", "A@x.com,B@x.com"},
      {"an address that ends like an excluded one stays", "ab@x.com,b@x.com,", "b@x.com",
       "ab@x.com"},
      {"an address that starts like an excluded one stays", "b@x.com.au, b@x.com,", "b@x.com",
       "b@x.com.au"},
      {"blanks inside the list", "A@x.com , B@x.com ,", "B@x.com", "A@x.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lists = {c.list};
    CaptureStdout();
    apply_quiet_hours(lists, "22:00", "06:00", c.exclude, night);
    GetCapturedStdout();
    EXPECT_EQ(lists[0], c.expected);
  }
}

// Both times must be parsed before anything is printed or any list is touched, so that a bad
// setting cannot leave some lists filtered and others not.
TEST_F(QuietHoursTest, MalformedTimeThrowsBeforeAnyChange) {
  const double night = local(2024, 7, 4, 23, 30);
  // Covers wrong separators, out-of-range hours and minutes, missing parts and a negative hour.
  // Some pairs have a valid start, so the end must be checked as well.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"7pm", "06:00"},   {"25:00", "06:00"}, {"22:00", "25:00"}, {"22:60", "06:00"},
      {"", "06:00"},      {"ab:cd", "06:00"}, {":30", "06:00"},   {"22:", "06:00"},
      {"-1:00", "06:00"}, {"22:00", "6h"},
  };
  for (const auto& [from, to] : bad) {
    SCOPED_TRACE(std::string(from) + " - " + to);
    std::vector<std::string> lists = {"a@x.com, b@x.com,", "b@x.com,"};
    CaptureStdout();
    EXPECT_THROW(apply_quiet_hours(lists, from, to, "b@x.com", night), QuietHoursError);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(lists, (std::vector<std::string>{"a@x.com, b@x.com,", "b@x.com,"}));
  }
}

}  // namespace
}  // namespace halvane
