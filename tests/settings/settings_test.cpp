/*
 * Tests loading settings from an ini file, writing them back, the text and number parsers beneath
 * both, and the values shared across the process. The file tests share a fixture that owns a fresh
 * directory, store text in config.cfg there, call load_settings or write_config, and then look at
 * the returned fields, the console output or the raw file. Tables of cases drive the rules for
 * single keys. The last tests need no file: they publish and update the shared settings from
 * several threads, and check which texts a page may save.
 */
#include "settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "settings/ini.h"
#include "support/capture_stdout.h"
#include "support/sample_settings.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

using test_support::CapturedStdout;
using test_support::read_text;
using test_support::ScratchDir;
using test_support::write_text;
using ::testing::HasSubstr;

// The five keys that have no default; leaving one out ends the load, as RequiredKeyTest shows. The
// text ends with a newline and stays inside Section1, so lines appended to it become further keys
// of that section.
const char* const kRequired =
    "[Section1]\n"
    "tone_offset = 0.0\n"
    "mp3_bitrate = 32k\n"
    "input_device_index = 1\n"
    "output_device_index = 2\n"
    "audio_threshold = 10\n";

// Googletest builds a new fixture object for each test, so every case starts with an empty
// directory and no config.cfg until the test writes one.
class SettingsFile : public ::testing::Test {
 protected:
  // Loads config.cfg holding the required keys followed by `extra` lines.
  Settings load_with(const std::string& extra) {
    // Replaces the file on each call, so a loop may call this repeatedly without keys piling up.
    // The extra text may also open a section of its own, as the [DEFAULT] case does, but must not
    // repeat a required key, since duplicates are refused.
    write_text(path_, std::string(kRequired) + extra);
    return load_settings(path_);
  }

  // Must stay declared before path_, which is initialised from it; members are built in
  // declaration order.
  ScratchDir dir_{"halvane-set"};
  const std::string path_ = dir_.file("config.cfg");
};

// Both ends of the range 0 to 720 are accepted. A value outside it is not clamped: 721 gives the
// default 24, not 720, and so does text that is no number.
TEST_F(SettingsFile, DeliveryRetryHoursTakesZeroAndFallsBackFromNonsense) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"0", 0}, {"0.5", 0.5}, {"48", 48}, {"720", 720}, {"-1", 24}, {"721", 24}, {"soon", 24}};
  for (const auto& [text, expected] : cases) {
    // Adds the stored text to any failure message inside the loop, so the failing case can be told
    // from its neighbours.
    SCOPED_TRACE(text);
    EXPECT_EQ(load_with("delivery_retry_hours = " + text + "\n").delivery_retry_hours, expected);
  }
}

// With only the required keys stored, the optional fields must come out at their defaults. A
// changed default has to be changed here too.
TEST_F(SettingsFile, DefaultsForMissingKeys) {
  const Settings s = load_with("");
  EXPECT_EQ(s.vantry_api_key, "");
  EXPECT_EQ(s.email_user, "");
  EXPECT_EQ(s.email_from, "");
  EXPECT_EQ(s.email_pwd, "");
  EXPECT_EQ(s.email_port, 587);
  EXPECT_EQ(s.email_security, "STARTTLS");
  EXPECT_EQ(s.upload_ftp_port, 21);
  EXPECT_EQ(s.bcc, 0);
  EXPECT_EQ(s.copy_from_email, 0);
  EXPECT_EQ(s.email_priority, "3");
  EXPECT_EQ(s.update_interval, 60.0);
  EXPECT_EQ(s.audio_channel, "mono");
  EXPECT_EQ(s.email_authentication, 1);
  EXPECT_EQ(s.keep_wav, 0);
  EXPECT_EQ(s.delivery_retry_hours, 24.0);
  EXPECT_EQ(s.start_headless, 0);
  EXPECT_EQ(s.allow_remote_access, 0);
  EXPECT_EQ(s.allow_remote_commands, 0);
  EXPECT_EQ(s.gui_remote_access_port, 8080);
  EXPECT_EQ(s.gui_login_local, 0);
  EXPECT_EQ(s.instance_id, "");
  EXPECT_EQ(s.email_send_sequential, "none");
  // From here on the values come from kRequired rather than from defaults, which shows that the
  // required keys were really read.
  EXPECT_EQ(s.tone_offset, 0.0);
  EXPECT_EQ(s.mp3_bitrate, "32k");
  EXPECT_EQ(s.input_device_index, 1);
  EXPECT_EQ(s.output_device_index, 2);
  EXPECT_EQ(s.audio_threshold, 10);
}

// One key's stored lines and what a field reads afterwards.
struct KeyCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  const char* lines;
  // Turns the field under test into text, so one table can cover strings, whole numbers and
  // decimals alike.
  std::string (*field)(const Settings&);
  const char* expected;
};

std::string security(const Settings& s) { return s.email_security; }
std::string from(const Settings& s) { return s.email_from; }
std::string instance(const Settings& s) { return s.instance_id; }
std::string sequential(const Settings& s) { return s.email_send_sequential; }
std::string pwd(const Settings& s) { return s.email_pwd; }
std::string ftp_pwd(const Settings& s) { return s.upload_ftp_password; }
std::string user(const Settings& s) { return s.email_user; }
std::string priority(const Settings& s) { return s.email_priority; }
// Whole-number fields go through std::to_string, so the expected column holds plain digits such as
// "587".
std::string port(const Settings& s) { return std::to_string(s.email_port); }
std::string bcc(const Settings& s) { return std::to_string(s.bcc); }
std::string gui_port(const Settings& s) { return std::to_string(s.gui_remote_access_port); }
// std::to_string prints a double with six decimals, which is why the table expects "0.500000" for
// a stored 0.5.
std::string interval(const Settings& s) { return std::to_string(s.update_interval); }
std::string remote_commands(const Settings& s) { return std::to_string(s.allow_remote_commands); }
// Joins the five health fields with bars so one case can check them together. Unset text fields
// leave nothing between the bars: the defaults read "||60.0|24.0|500.0".
std::string health(const Settings& s) {
  return s.health_emails + "|" + s.health_notify_urls + "|" +
         format_decimal(s.audio_down_alert_seconds) + "|" + format_decimal(s.silence_alert_hours) +
         "|" + format_decimal(s.disk_low_mb);
}

// Takes the file helpers from SettingsFile and the parameter from WithParamInterface; SettingsFile
// itself stays usable for plain TEST_F tests.
class SettingsKeyTest : public SettingsFile, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(SettingsKeyTest, Reads) {
  const KeyCase& c = GetParam();
  // The case's lines follow the required keys, so the load succeeds and only the key under test
  // varies.
  EXPECT_EQ(c.field(load_with(c.lines)), c.expected);
}

// Without email_security the port decides: 465 gives SSL, 25 gives none, others STARTTLS. A stored
// 465.0 is not a whole number, so the port falls back to 587 and security to STARTTLS. A key that
// is present but empty counts as present and blocks such derived values; email_from follows the
// same rule with email_user. Health numbers below their floors are raised, not reset: 0 seconds
// becomes 1.0, while -1 hours and -5 MB become 0.0.
INSTANTIATE_TEST_SUITE_P(
    Rules, SettingsKeyTest,
    ::testing::Values(
        KeyCase{"SecurityFromPort465", "email_port = 465\n", security, "SSL"},
        KeyCase{"SecurityFromPort25", "email_port = 25\n", security, "none"},
        KeyCase{"SecurityFromPort587", "email_port = 587\n", security, "STARTTLS"},
        KeyCase{"SecurityFromOtherPort", "email_port = 2525\n", security, "STARTTLS"},
        KeyCase{"SecurityFromDefaultPort", "email_port = 465.0\n", security, "STARTTLS"},
        KeyCase{"SecurityPresentEmptyStaysEmpty", "email_port = 465\nemail_security =\n", security,
                ""},
        KeyCase{"SecurityPresentWins", "email_port = 25\nemail_security = SSL\n", security, "SSL"},
        KeyCase{"FromMissingTakesUser", "email_user = a@b.org\n", from, "a@b.org"},
        KeyCase{"FromPresentEmptyStaysEmpty", "email_user = a@b.org\nemail_from =\n", from, ""},
        KeyCase{"FromPresent", "email_user = a@b.org\nemail_from = c@d.org\n", from, "c@d.org"},
        KeyCase{"InstanceNoneReadsEmpty", "instance_id = none\n", instance, ""},
        KeyCase{"InstanceOtherCaseKept", "instance_id = None\n", instance, "None"},
        KeyCase{"InstanceText", "instance_id = Station 5\n", instance, "Station 5"},
        KeyCase{"VerizonLowerCaseMapped", "email_send_sequential = verizon\n", sequential,
                "Verizon"},
        KeyCase{"VerizonCapitalsKept", "email_send_sequential = VERIZON\n", sequential, "VERIZON"},
        KeyCase{"PasswordDecoded", "email_pwd = c2VjcmV0\n", pwd, "secret"},
        KeyCase{"PasswordWrongLengthEmpty", "email_pwd = c2VjcmV0c\n", pwd, ""},
        KeyCase{"PasswordNotUtf8Empty", "email_pwd = /w==\n", pwd, ""},
        KeyCase{"FtpPasswordDecoded", "upload_ftp_password = w6lsw6h2ZQ==\n", ftp_pwd,
                "\xc3\xa9l\xc3\xa8ve"},
        KeyCase{"WholeWithDecimalPointIsDefault", "email_port = 587.0\n", port, "587"},
        KeyCase{"WholeHexIsDefault", "bcc = 0x1\n", bcc, "0"},
        KeyCase{"WholeSigned", "gui_remote_access_port = +9000\n", gui_port, "9000"},
        KeyCase{"LonePercentTextIsDefault", "email_user = 100%\n", user, ""},
        KeyCase{"DoubledPercentText", "email_user = 100%%\n", user, "100%"},
        KeyCase{"DefaultSectionSupplies", "[DEFAULT]\nemail_priority = 1\n", priority, "1"},
        KeyCase{"CapitalisedKeyName", "Email_Priority = 5\n", priority, "5"},
        KeyCase{"HalfMinuteInterval", "update_interval = 0.5\n", interval, "0.500000"},
        KeyCase{"BadIntervalIsDefault", "update_interval = 0x10\n", interval, "60.000000"},
        KeyCase{"RemoteCommandsAllowed", "allow_remote_commands = 1\n", remote_commands, "1"},
        KeyCase{"HealthDefaults", "", health, "||60.0|24.0|500.0"},
        KeyCase{"HealthKeys",
                "health_emails = a@b.org, c@d.org\nhealth_notify_urls = mailto://x\n"
                "audio_down_alert_seconds = 90\nsilence_alert_hours = 0.01\ndisk_low_mb = 0\n",
                health, "a@b.org, c@d.org|mailto://x|90.0|0.01|0.0"},
        KeyCase{"HealthFloors",
                "audio_down_alert_seconds = 0\nsilence_alert_hours = -1\ndisk_low_mb = -5\n",
                health, "||1.0|0.0|0.0"}),
    [](const auto& info) { return std::string(info.param.name); });

// An interval of 0 reloaded the tones about five times a second; below 0.1 minute it is raised
// to 0.1 with a line that names the file.
TEST_F(SettingsFile, UpdateIntervalBelowTheFloorIsRaisedWithALine) {
  // The second text is the value as the message prints it, so a stored 0 appears as 0.0. The nan
  // case matters because nan < 0.1 is false: a plain less-than test would let it through.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0.0"}, {"-5", "-5.0"}, {"0.01", "0.01"}, {"nan", "nan"}};
  for (const auto& [stored, shown] : cases) {
    SCOPED_TRACE(stored);
    CapturedStdout out;
    // Unlike text that is not a number, which gives the default 60, a number that is too low gives
    // the floor.
    EXPECT_EQ(load_with(std::string("update_interval = ") + stored + "\n").update_interval, 0.1);
    EXPECT_THAT(out.take(), HasSubstr("update_interval " + std::string(shown) + " from " + path_ +
                                      " is below 0.1 minute - raised to 0.1\n"));
  }
  // The floor itself is accepted, and silently: a stored 0.1 must print nothing.
  CapturedStdout out;
  EXPECT_EQ(load_with("update_interval = 0.1\n").update_interval, 0.1);
  EXPECT_EQ(out.take(), "");
}

struct ThresholdCase {
  const char* name;
  const char* stored;
  // A whole number, although the key is stored as a decimal; the load does the rounding.
  long long expected;
};

class ThresholdTest : public SettingsFile, public ::testing::WithParamInterface<ThresholdCase> {};

// Ties go to the even neighbour, so 2.5 becomes 2 and 3.5 becomes 4. Rounding halves away from
// zero would give 3 for the first and fail.
TEST_P(ThresholdTest, RoundsHalfToEven) {
  // Writes the full file instead of using load_with, because kRequired already holds
  // audio_threshold and a second one would be a duplicate key.
  write_text(path_, std::string("[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\n"
                                "input_device_index = 0\noutput_device_index = 0\n"
                                "audio_threshold = ") +
                        GetParam().stored + "\n");
  EXPECT_EQ(load_settings(path_).audio_threshold, GetParam().expected);
}

// MinusHalf is a tie between -1 and 0 and goes to the even 0. Exponent shows that the decimal
// syntax is read in full before rounding: 1.5e1 is 15.
INSTANTIATE_TEST_SUITE_P(Rules, ThresholdTest,
                         ::testing::Values(ThresholdCase{"TwoAndAHalf", "2.5", 2},
                                           ThresholdCase{"ThreeAndAHalf", "3.5", 4},
                                           ThresholdCase{"BelowOne", "0.4", 0},
                                           ThresholdCase{"MinusHalf", "-0.5", 0},
                                           ThresholdCase{"Exponent", "1.5e1", 15},
                                           ThresholdCase{"Whole", "37", 37}),
                         [](const auto& info) { return std::string(info.param.name); });

// Key names match whatever their capitals, for required keys too. Section names do not: the
// SectionNameIsExact case below fails on [section1].
TEST_F(SettingsFile, KeyNamesWithCapitals) {
  write_text(path_,
             "[Section1]\nTone_Offset = -0.0125\nMP3_Bitrate = 16k\nINPUT_device_index = 3\n"
             "Output_Device_Index = 4\nAudio_Threshold = 7\n");
  const Settings s = load_settings(path_);
  EXPECT_EQ(s.tone_offset, -0.0125);
  EXPECT_EQ(s.mp3_bitrate, "16k");
  EXPECT_EQ(s.input_device_index, 3);
  EXPECT_EQ(s.output_device_index, 4);
  EXPECT_EQ(s.audio_threshold, 7);
}

// A tone_offset that cannot be a calibration (a number of Hz, for one) does not stop the station:
// it detects with 0 and says why, and the file keeps the value.
TEST_F(SettingsFile, ToneOffsetOutOfRangeAtStartIsNotUsed) {
  // One value far outside the range, one just past its upper end, and nan, which compares false
  // with both limits. Text that is no number at all is treated differently: it ends the load, as
  // the ToneOffsetNotANumber case shows.
  for (const char* stored : {"-11.07", "0.25", "nan"}) {
    write_text(path_, std::string("[Section1]\ntone_offset = ") + stored +
                          "\nmp3_bitrate = 32k\ninput_device_index = 0\n"
                          "output_device_index = 0\naudio_threshold = 5\n");
    ::testing::internal::CaptureStdout();
    const Settings s = load_settings(path_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The load returns normally with 0 in memory, so a caller that must report the problem cannot
    // rely on an exception.
    EXPECT_EQ(s.tone_offset, 0) << stored;
    EXPECT_THAT(out, HasSubstr(path_ + ": tone_offset " + stored +
                               " is outside -0.2 to 0.2: it is a factor (reported = measured x "
                               "(1 + tone_offset)), not a number of Hz; detecting with "
                               "tone_offset 0 until it is corrected"));
    // The load only replaces the value in memory; the stored text has to survive for the operator
    // to correct it.
    EXPECT_THAT(read_text(path_), HasSubstr(std::string("tone_offset = ") + stored));
  }
}

// mp3_bitrate in the forms ffmpeg reads; anything else, or a rate MP3 has not at 11025 Hz, is
// refused with the reason.
TEST(Mp3Bitrate, FormsAndRefusals) {
  // Parsing and usability are separate results: 128k parses to 128 but is not usable, while "fast"
  // does not parse at all.
  struct Case {
    const char* text;
    std::optional<int> kbps;
    bool usable;
  };
  // A bare number can be kbit/s or bit/s: 32 and 32000 both mean 32. 32500 bit/s is no whole
  // number of kbit/s, so it yields no value. Spaces around the text are ignored, but a space
  // before the k is not. The entry with eleven nines must be refused rather than overflow an int.
  const Case cases[] = {
      {"32k", 32, true},
      {"32K", 32, true},
      {"32000", 32, true},
      {"32", 32, true},
      {" 16k ", 16, true},
      {"8", 8, true},
      {"64000", 64, true},
      {"128k", 128, false},
      {"12k", 12, false},
      {"0", 0, false},
      {"32500", std::nullopt, false},
      {"fast", std::nullopt, false},
      {"", std::nullopt, false},
      {"32 k", std::nullopt, false},
      {"-32k", std::nullopt, false},
      {"32.5k", std::nullopt, false},
      {"32kb", std::nullopt, false},
      {"99999999999k", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_mp3_bitrate(c.text), c.kbps) << '"' << c.text << '"';
    // An empty problem text means the rate can be used, so both kinds of refusal must produce some
    // text.
    EXPECT_EQ(mp3_bitrate_problem(c.text).empty(), c.usable) << '"' << c.text << '"';
  }
  // The two refusals have different wording: text that does not parse is quoted and the accepted
  // forms are listed, while a parsed rate is shown with the range MP3 allows.
  EXPECT_EQ(mp3_bitrate_problem("fast"),
            "mp3_bitrate \"fast\" is not a bit rate: write it as 32k, 32000 or 32 (all mean 32 "
            "kbit/s)");
  EXPECT_EQ(mp3_bitrate_problem("128k"),
            "mp3_bitrate 128k is 128 kbit/s: MP3 at the recordings' 11025 Hz is 8 to 64 kbit/s in "
            "steps of 8");
}

// A refused mp3_bitrate does not stop the station: it records at the default and says why;
// the file keeps the value.
TEST_F(SettingsFile, Mp3BitrateRefusedAtStartIsNotUsed) {
  // Like the threshold test, this writes its own complete file, since mp3_bitrate is already among
  // the required lines.
  write_text(path_,
             "[Section1]\ntone_offset = 0\nmp3_bitrate = fast\ninput_device_index = 0\n"
             "output_device_index = 0\naudio_threshold = 5\n");
  ::testing::internal::CaptureStdout();
  const Settings s = load_settings(path_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Only a value that is present can be replaced by 32k. A missing mp3_bitrate still ends the
  // load, as the Mp3Bitrate case of RequiredKeyTest shows.
  EXPECT_EQ(s.mp3_bitrate, "32k");
  EXPECT_THAT(out, HasSubstr(path_ + ": mp3_bitrate \"fast\" is not a bit rate: write it as "
                                     "32k, 32000 or 32 (all mean 32 kbit/s); encoding MP3 at 32k "
                                     "until it is corrected"));
  EXPECT_THAT(read_text(path_), HasSubstr("mp3_bitrate = fast"));
}

struct MissingCase {
  const char* name;
  const char* file;  // nullptr: no file at all
  // The key the SettingsError must name: the first one that fails, even when later ones are
  // missing as well.
  const char* key;
};

class RequiredKeyTest : public SettingsFile, public ::testing::WithParamInterface<MissingCase> {};

// A required key that is missing or unusable must throw a SettingsError naming key and file, print
// a trace to standard output, and leave the file as it was.
TEST_P(RequiredKeyTest, EndsLoadNamingKeyAndFile) {
  const MissingCase& c = GetParam();
  if (c.file != nullptr) write_text(path_, c.file);
  // Kept so that the end of the test can prove the failed load did not rewrite the file.
  const std::string before = c.file != nullptr ? read_text(path_) : "";
  ::testing::internal::CaptureStdout();
  try {
    load_settings(path_);
    ::testing::internal::GetCapturedStdout();
    // The capture is closed just before this, because googletest allows only one at a time and an
    // open one would break the next test that starts its own.
    FAIL() << "loaded";
  } catch (const SettingsError& e) {
    // Ends the capture on the throwing path; the text is needed for the trace checks below.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.key(), c.key);
    EXPECT_THAT(e.what(), HasSubstr(path_));
    EXPECT_THAT(e.what(), HasSubstr(std::string("'") + c.key + "'"));
    EXPECT_THAT(out, HasSubstr("Traceback"));
    EXPECT_THAT(out, HasSubstr(c.key));
  }
  if (c.file != nullptr) {
    // Runs only when a file was written; in the NoFile case there is nothing to compare.
    EXPECT_EQ(read_text(path_), before);
  }
}

// The cases follow the order in which the keys are required: tone_offset, mp3_bitrate,
// input_device_index, output_device_index, audio_threshold. To reach a later key, a case supplies
// valid values for the earlier ones. FirstMissingWins lacks three keys and must name tone_offset.
// For a required key an unusable value counts like a missing one: 1.0 is not a whole index, a lone
// percent sign cannot be read, and inf cannot be rounded to a level.
INSTANTIATE_TEST_SUITE_P(
    Failures, RequiredKeyTest,
    ::testing::Values(
        MissingCase{"NoFile", nullptr, "tone_offset"},
        MissingCase{"NoSection1", "[Other]\ntone_offset = 0\n", "tone_offset"},
        MissingCase{"SectionNameIsExact", "[section1]\ntone_offset = 0\n", "tone_offset"},
        MissingCase{"FirstMissingWins", "[Section1]\nmp3_bitrate = 32k\ninput_device_index = 1\n",
                    "tone_offset"},
        MissingCase{"ToneOffsetNotANumber", "[Section1]\ntone_offset = zero\nmp3_bitrate = 32k\n",
                    "tone_offset"},
        MissingCase{"Mp3Bitrate", "[Section1]\ntone_offset = 0\n", "mp3_bitrate"},
        MissingCase{"Mp3BitrateLonePercent", "[Section1]\ntone_offset = 0\nmp3_bitrate = 5%\n",
                    "mp3_bitrate"},
        MissingCase{"InputDecimal",
                    "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\ninput_device_index = 1.0\n",
                    "input_device_index"},
        MissingCase{"Output",
                    "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\ninput_device_index = 1\n",
                    "output_device_index"},
        MissingCase{"Threshold",
                    "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\ninput_device_index = 1\n"
                    "output_device_index = 2\n",
                    "audio_threshold"},
        MissingCase{"ThresholdInfinite",
                    "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\ninput_device_index = 1\n"
                    "output_device_index = 2\naudio_threshold = inf\n",
                    "audio_threshold"}),
    [](const auto& info) { return std::string(info.param.name); });

// Hostile bytes in config.cfg: NUL bytes and invalid UTF-8 in a text value are kept byte for
// byte (and survive a write), in a number they make it unparsable, which ends the load naming
// the key; a huge file loads whole.
TEST_F(SettingsFile, HostileBytesAndHugeFiles) {
  // The length is given because a plain C string would stop at the NUL after "page": 4 + 1 + 13
  // bytes make 18.
  const std::string nul_user("page\0r@example.org", 18);
  // 0xFF and 0xFE never occur in UTF-8, and 0xC3 starts a two-byte character that Z cannot finish.
  const std::string bad_utf8 = "\xff\xfe\xc3Z";
  Settings s = load_with("email_user = " + nul_user + "\ninstance_id = " + bad_utf8 +
                         "\nemail_pwd = " + encode_password("ok") + "\n");
  EXPECT_EQ(s.email_user, nul_user);
  EXPECT_EQ(s.instance_id, bad_utf8);
  // Writing and loading again shows that neither direction cuts the text at the NUL or replaces
  // the invalid bytes.
  write_config(s, path_);
  const Settings again = load_settings(path_);
  EXPECT_EQ(again.email_user, nul_user);
  EXPECT_EQ(again.instance_id, bad_utf8);
  EXPECT_EQ(again.email_pwd, "ok");

  // A password whose decoded bytes are not UTF-8 reads as empty.
  EXPECT_EQ(load_with("email_pwd = " + encode_password(bad_utf8) + "\n").email_pwd, "");

  // The count 27 includes the NUL after the 0: 11 bytes of section line, 15 of key and value, then
  // the NUL. If it were dropped, the value would be a valid 0 and the load would fail on another
  // key.
  for (const std::string& bad :
       {std::string("[Section1]\ntone_offset = 0\0", 27) + "\nmp3_bitrate = 32k\n",
        std::string("[Section1]\ntone_offset = \xff\n")}) {
    write_text(path_, bad);
    try {
      load_settings(path_);
      ADD_FAILURE() << "loaded " << bad;
    } catch (const SettingsError& e) {
      // Bytes that make the number unreadable must be blamed on tone_offset, not on the keys
      // missing after it.
      EXPECT_EQ(e.key(), "tone_offset");
    }
  }

  // 16 MB of comments and a 4 MB value.
  std::string comments;
  // Each line is 2 + 1021 + 1 = 1024 bytes, and 16 * 1024 of them make 16 MB.
  for (int i = 0; i < 16 * 1024; ++i) comments += "; " + std::string(1021, 'x') + "\n";
  const std::string long_key(4 << 20, 'k');
  s = load_with(comments + "vantry_api_key = " + long_key + "\n");
  EXPECT_EQ(s.vantry_api_key, long_key);
  // A required key stored ahead of the bulk must still be read correctly.
  EXPECT_EQ(s.input_device_index, 1);
}

TEST_F(SettingsFile, UnreadableFileFailsWithTrace) {
  // Names differing only in capitals are the same key, so bcc and BCC are a duplicate. That is a
  // fault of the whole file, so the load throws IniError rather than a SettingsError naming one
  // key.
  write_text(path_, std::string(kRequired) + "bcc = 1\nBCC = 2\n");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(load_settings(path_), IniError);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Traceback"));
}

// Characters outside the alphabet are dropped before the length is checked, so a password with a
// space and a tab still decodes. Every failure gives an empty string instead of an exception, so a
// caller cannot tell a damaged password from an unset one.
TEST(Passwords, Decode) {
  const struct {
    const char* stored;
    const char* expected;
  } cases[] = {
      {"cGFzc3dvcmQ=", "password"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"cGFz c3dv\tcmQ=", "password"},  // characters outside the alphabet are skipped
      {"cGFz*c3dv!cmQ=", "password"},
      {"cGFzc3dvcmQ", ""},   // length not a multiple of four
      {"cG=zc3dvcmQ=", ""},  // padding inside
      {"Y===", ""},          // too much padding
      {"====", ""},
      {"", ""},
      {"/w==", ""},  // 0xFF is not UTF-8
      {"7aCA", ""},  // an encoded surrogate is not UTF-8
      {"w6k=", "\xc3\xa9"},
      {"8J+Ukg==", "\xf0\x9f\x94\x92"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(decode_password(c.stored), c.expected);
  }
}

// Fixed results pin the stored format, and the loop then shows that decoding undoes encoding.
TEST(Passwords, EncodeRoundTrips) {
  EXPECT_EQ(encode_password(""), "");
  EXPECT_EQ(encode_password("a"), "YQ==");
  EXPECT_EQ(encode_password("password"), "cGFzc3dvcmQ=");
  // Lengths of 1, 2 and 3 bytes cover two, one and no padding characters. The last text adds
  // multi-byte characters and signs such as % and = that have a meaning in an ini file.
  for (const std::string p : {"x", "xy", "xyz", "p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac %%!=:"}) {
    EXPECT_EQ(decode_password(encode_password(p)), p);
  }
}

// Accepts an optional sign followed by decimal digits and nothing else. Leading zeros do not mean
// octal, so 007 is 7. Twenty nines exceed a long long and are refused rather than clamped to its
// largest value.
TEST(Numbers, ParseWhole) {
  const struct {
    const char* text;
    bool ok;
    long long value;
  } cases[] = {{"0", true, 0},     {"587", true, 587},
               {"-3", true, -3},   {"+42", true, 42},
               {"007", true, 7},   {"587.0", false, 0},
               {"", false, 0},     {"-", false, 0},
               {"+", false, 0},    {"1e3", false, 0},
               {"0x10", false, 0}, {"1 2", false, 0},
               {"12a", false, 0},  {"99999999999999999999", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    long long v = -1;
    EXPECT_EQ(parse_whole(c.text, v), c.ok);
    // The output is compared only after success; this test makes no promise about what a refused
    // text leaves in it.
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// The whole text must be a number, so 1.5x and infinit are refused, as are hexadecimal and a
// decimal comma. Infinity is a valid result, whether spelled out or reached by overflow as in
// 1e999, so callers that need a finite value must check for it themselves.
TEST(Numbers, ParseDecimal) {
  const struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {{"1", true, 1.0},        {"1.5", true, 1.5},        {"-2e3", true, -2000.0},
               {".5", true, 0.5},       {"5.", true, 5.0},         {"+0.25", true, 0.25},
               {"1E-2", true, 0.01},    {"1e999", true, HUGE_VAL}, {"-Infinity", true, -HUGE_VAL},
               {"inf", true, HUGE_VAL}, {"0x10", false, 0},        {"", false, 0},
               {".", false, 0},         {"1e", false, 0},          {"1.5x", false, 0},
               {"e5", false, 0},        {"1,5", false, 0},         {"- 1", false, 0},
               {"infinit", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double v = -1;
    EXPECT_EQ(parse_decimal(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  // Tested apart from the table because nan is not equal to itself, so EXPECT_EQ could never pass.
  double v = 0;
  EXPECT_TRUE(parse_decimal("nan", v));
  EXPECT_TRUE(std::isnan(v));
}

// ---------------------------------------------------------------------------------------------
// write_config

const std::vector<std::string> kWriteOrder = {"audio_threshold",
                                              "input_device_index",
                                              "output_device_index",
                                              "vantry_api_key",
                                              "email_user",
                                              "email_from",
                                              "email_pwd",
                                              "email_server",
                                              "email_port",
                                              "email_security",
                                              "email_authentication",
                                              "tone_offset",
                                              "email_priority",
                                              "mp3_bitrate",
                                              "bcc",
                                              "copy_from_email",
                                              "update_interval",
                                              "audio_channel",
                                              "start_headless",
                                              "allow_remote_access",
                                              "allow_remote_commands",
                                              "gui_remote_access_port",
                                              "email_send_sequential",
                                              "upload_ftp_server",
                                              "upload_ftp_port",
                                              "upload_ftp_username",
                                              "upload_ftp_password",
                                              "upload_ftp_remote_path",
                                              "upload_file_prefix",
                                              "instance_id"};

// The loaded fields must equal the ones written, including both passwords, which are encoded in
// the file. A new setting that is written needs a line here as well.
TEST_F(SettingsFile, WriteThenLoadGivesTheSameValues) {
  write_text(path_, kRequired);
  Settings s = sample_settings();
  // These optional keys are written because they now differ from their empty defaults. Their
  // values contain =, : and commas, which must not be taken for ini syntax.
  s.notify_urls = "ntfys://tok@ntfy.example.org/e7, json://127.0.0.1:9/x?t=1";
  s.webhook_url = "https://dispatch.example.org/halvane?key=k";
  s.webhook_secret = "hm@c key";
  s.mqtt_url = "mqtts://u:pw@broker:8883/county";
  s.health_emails = "chief@example.org";  // the health keys are written once they differ
  s.silence_alert_hours = 0.5;
  write_config(s, path_);
  const Settings back = load_settings(path_);
  EXPECT_EQ(back.notify_urls, s.notify_urls);
  EXPECT_EQ(back.webhook_url, s.webhook_url);
  EXPECT_EQ(back.webhook_secret, s.webhook_secret);
  EXPECT_EQ(back.mqtt_url, s.mqtt_url);
  EXPECT_EQ(back.vantry_api_key, s.vantry_api_key);
  EXPECT_EQ(back.email_user, s.email_user);
  EXPECT_EQ(back.email_from, s.email_from);
  EXPECT_EQ(back.email_pwd, s.email_pwd);
  EXPECT_EQ(back.email_server, s.email_server);
  EXPECT_EQ(back.email_port, s.email_port);
  EXPECT_EQ(back.email_security, s.email_security);
  EXPECT_EQ(back.upload_ftp_server, s.upload_ftp_server);
  EXPECT_EQ(back.upload_ftp_port, s.upload_ftp_port);
  EXPECT_EQ(back.upload_ftp_username, s.upload_ftp_username);
  EXPECT_EQ(back.upload_ftp_password, s.upload_ftp_password);
  EXPECT_EQ(back.upload_ftp_remote_path, s.upload_ftp_remote_path);
  EXPECT_EQ(back.upload_file_prefix, s.upload_file_prefix);
  EXPECT_EQ(back.tone_offset, s.tone_offset);
  EXPECT_EQ(back.mp3_bitrate, s.mp3_bitrate);
  EXPECT_EQ(back.bcc, s.bcc);
  EXPECT_EQ(back.copy_from_email, s.copy_from_email);
  EXPECT_EQ(back.email_priority, s.email_priority);
  EXPECT_EQ(back.update_interval, s.update_interval);
  EXPECT_EQ(back.audio_channel, s.audio_channel);
  EXPECT_EQ(back.email_authentication, s.email_authentication);
  EXPECT_EQ(back.start_headless, s.start_headless);
  EXPECT_EQ(back.allow_remote_access, s.allow_remote_access);
  EXPECT_EQ(back.allow_remote_commands, s.allow_remote_commands);
  EXPECT_EQ(back.gui_remote_access_port, s.gui_remote_access_port);
  EXPECT_EQ(back.instance_id, s.instance_id);
  EXPECT_EQ(back.email_send_sequential, s.email_send_sequential);
  EXPECT_EQ(back.input_device_index, s.input_device_index);
  EXPECT_EQ(back.output_device_index, s.output_device_index);
  EXPECT_EQ(back.audio_threshold, s.audio_threshold);
  // Compares all five health fields at once through the joined text.
  EXPECT_EQ(health(back), health(s));
}

TEST_F(SettingsFile, ByteOrderMarkIsIgnoredAndNotWrittenBack) {
  // Windows editors save UTF-8 with a byte-order mark; start-up must not fail on it.
  write_text(path_, "\xEF\xBB\xBF" + std::string(kRequired) + "instance_id = North\n");
  const Settings s = load_settings(path_);
  EXPECT_EQ(s.instance_id, "North");
  EXPECT_EQ(s.audio_threshold, 10);
  write_config(s, path_);
  const std::string written = test_support::read_text(path_);
  // rfind with start position 0 can match only at the very beginning, so this is a starts-with
  // test; leftover mark bytes would make it fail.
  EXPECT_EQ(written.rfind("[Section1]\n", 0), 0u) << written;
}

// Checks the stored texts themselves. A round trip cannot show them, because the load turns them
// back: an empty instance_id is stored as none and reads as empty again.
TEST_F(SettingsFile, WrittenTexts) {
  write_text(path_, kRequired);
  Settings s = sample_settings();
  s.instance_id.clear();
  s.tone_offset = 0;
  s.update_interval = 60;
  s.email_pwd = "password";
  s.upload_ftp_password.clear();
  write_config(s, path_);
  // Reads the raw document so that no setting rule changes the texts before they are compared.
  const IniDocument doc = IniDocument::read_file(path_);
  const struct {
    const char* key;
    const char* text;
  } expected[] = {{"instance_id", "none"},
                  {"tone_offset", "0.0"},
                  {"update_interval", "60.0"},
                  {"email_pwd", "cGFzc3dvcmQ="},
                  {"upload_ftp_password", ""},
                  {"audio_threshold", "12"},
                  {"email_send_sequential", "Verizon"},
                  {"email_port", "465"}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    EXPECT_EQ(doc.get_raw("Section1", e.key).value_or("<absent>"), e.text);
  }
  EXPECT_EQ(load_settings(path_).instance_id, "");
}

// Existing keys keep their places, and the ones not yet stored are appended in write order.
// Comments are not carried over, and key names are stored in lower case, so Tone_Offset comes back
// as tone_offset.
TEST_F(SettingsFile, RequiredOnlyFileGetsAllKeysInWriteOrder) {
  write_text(path_,
             "; station settings\n"
             "[Section1]\n"
             "Tone_Offset = 0.0\n"
             "mp3_bitrate = 32k\n"
             "input_device_index = 1\n"
             "output_device_index = 2\n"
             "audio_threshold = 10\n");
  write_config(sample_settings(), path_);

  // Starts with the five keys in the order the file has them; the loop then adds those from
  // kWriteOrder that are not there yet.
  std::vector<std::string> expected = {"tone_offset", "mp3_bitrate", "input_device_index",
                                       "output_device_index", "audio_threshold"};
  for (const std::string& key : kWriteOrder) {
    if (std::find(expected.begin(), expected.end(), key) == expected.end()) {
      expected.push_back(key);
    }
  }
  const IniDocument doc = IniDocument::read_file(path_);
  EXPECT_EQ(doc.keys("Section1"), expected);
  // kWriteOrder has 30 names and five are already in the file, so 25 are appended. The optional
  // keys stay out because the sample leaves them at their defaults.
  EXPECT_EQ(expected.size(), 30u);
  EXPECT_THAT(read_text(path_), ::testing::Not(HasSubstr("station settings")));
  // keep_wav is only read, so a write must not introduce it.
  EXPECT_THAT(read_text(path_), ::testing::Not(HasSubstr("keep_wav")));
}

// A write may change only the keys it owns. Unknown keys, read-only keys and other sections must
// come through with their raw text, doubled percent signs included.
TEST_F(SettingsFile, OtherKeysAndSectionsCarriedOver) {
  write_text(path_, std::string("[Remote]\nurl = http://x/%%20\n  second line\n") + kRequired +
                        "keep_wav = 1\n"
                        "Custom_Key = 50%% kept\n"
                        "gui_login_local = 1\n"
                        "[DEFAULT]\nshared = 1\n");
  Settings s = sample_settings();
  // The file says 1 and the values say 0, so the checks below can tell which one won.
  s.keep_wav = 0;  // never written from the values
  write_config(s, path_);

  const IniDocument doc = IniDocument::read_file(path_);
  // The DEFAULT section is not listed by sections(), so its survival is checked separately through
  // get_raw.
  EXPECT_EQ(doc.sections(), (std::vector<std::string>{"Remote", "Section1"}));
  // The indented second line belongs to the same value: the parts are joined by a newline and the
  // indent is dropped.
  EXPECT_EQ(doc.entries("Remote"), (IniDocument::Entries{{"url", "http://x/%%20\nsecond line"}}));
  EXPECT_EQ(doc.get_raw("Section1", "keep_wav").value(), "1");
  EXPECT_EQ(doc.get_raw("Section1", "custom_key").value(), "50%% kept");
  EXPECT_EQ(doc.get_raw("DEFAULT", "shared").value(), "1");
  // keep_wav stays where it was, between the old keys and the appended ones.
  const std::vector<std::string> keys = doc.keys("Section1");
  // Indexes 0 to 4 hold the required keys, so the two carried-over keys follow at 5 and 6.
  EXPECT_EQ(keys[5], "keep_wav");
  EXPECT_EQ(keys[6], "custom_key");
  EXPECT_EQ(load_settings(path_).keep_wav, 1);
  EXPECT_EQ(load_settings(path_).gui_login_local, 1);
  EXPECT_EQ(doc.get_raw("Section1", "gui_login_local").value(), "1");
}

// A write that fails must change nothing on disk and must not call the hook. The cases cover a
// missing section, a missing file and text that cannot be stored.
TEST_F(SettingsFile, FailedWritesLeaveTheFileUnchanged) {
  int hook_calls = 0;
  const SettingsWritten hook = [&](const Settings&) { ++hook_calls; };

  // no Section1
  write_text(path_, "[Other]\nk = v\n");
  EXPECT_THROW(write_config(sample_settings(), path_, hook), SettingsError);
  EXPECT_EQ(read_text(path_), "[Other]\nk = v\n");

  // no file at all: nothing is created
  const std::string missing = dir_.file("absent.cfg");
  EXPECT_THROW(write_config(sample_settings(), missing, hook), SettingsError);
  EXPECT_FALSE(std::filesystem::exists(missing));

  // a lone percent sign in any text value
  write_text(path_, kRequired);
  // Lambdas without captures convert to plain function pointers, so each case can start from a
  // fresh sample and spoil one field. Spoiling a key near the end of the write order shows that
  // the earlier ones were not already saved.
  for (auto change : std::vector<void (*)(Settings&)>{
           [](Settings& s) { s.email_user = "100%"; },
           [](Settings& s) { s.upload_file_prefix = "x%y"; },  // the last-but-one key written
           [](Settings& s) { s.instance_id = "%"; }}) {
    Settings s = sample_settings();
    change(s);
    EXPECT_THROW(write_config(s, path_, hook), IniError);
    EXPECT_EQ(read_text(path_), kRequired);
  }
  // Only config.cfg may remain; a leftover temporary file or a created absent.cfg would raise the
  // count.
  EXPECT_EQ(dir_.count(), 1u);
  EXPECT_EQ(hook_calls, 0);

  // a doubled one is fine
  Settings s = sample_settings();
  // The write does not double percent signs itself. Text must arrive already doubled, and it reads
  // back with a single one: 100%% becomes 100%.
  s.email_user = "100%%";
  write_config(s, path_, hook);
  EXPECT_EQ(load_settings(path_).email_user, "100%");
  // Counts the one successful write, since the earlier attempts left the counter at 0.
  EXPECT_EQ(hook_calls, 1);
}

TEST_F(SettingsFile, HookSeesTheWrittenValues) {
  write_text(path_, kRequired);
  std::string seen;
  // ConfigFile keeps the path and the hook together, so its callers pass only the values.
  ConfigFile file{path_, [&](const Settings& s) { seen = s.instance_id; }};
  file.write(sample_settings());
  EXPECT_EQ(seen, "Station 5");
}

// Six threads write and load the same file 25 times each. Whatever the order, each load must
// succeed and the final file must come from one writer as a whole.
TEST_F(SettingsFile, ConcurrentWritesLeaveAWholeFile) {
  write_text(path_, std::string(kRequired) + "keep_wav = 1\n[Other]\nk = v\n");
  constexpr int kThreads = 6;
  constexpr int kWrites = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    Settings s = sample_settings();
    // This name, the threshold and the user text all depend on t, so a file mixed from two writers
    // would disagree with itself.
    s.instance_id = "writer " + std::to_string(t);
    s.audio_threshold = t;
    s.email_user = std::string(200 + 50 * t, 'a' + t);  // writers differ in file length
    // Settings and path are copied into the thread, since s ends with this loop turn. The counter
    // is shared by reference, which is valid because the threads are joined before it goes out of
    // scope.
    threads.emplace_back([s, path = path_, &failures] {
      for (int i = 0; i < kWrites; ++i) {
        try {
          write_config(s, path);
          (void)load_settings(path);
        } catch (const std::exception&) {
          // An exception leaving a thread function would end the whole program, so it is counted
          // and checked after the join.
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  const Settings last = load_settings(path_);
  // The threshold identifies the last writer. Its range is asserted first, because the checks
  // below compute a text length and a letter from it.
  const long long writer = last.audio_threshold;
  ASSERT_GE(writer, 0);
  ASSERT_LT(writer, kThreads);
  EXPECT_EQ(last.instance_id, "writer " + std::to_string(writer));
  // Writer 0 stores 200 letters and writer 5 stores 450, so leftovers of a longer file under a
  // shorter one would show.
  EXPECT_EQ(last.email_user, std::string(200 + 50 * writer, 'a' + writer));
  EXPECT_EQ(last.keep_wav, 1);
  const IniDocument doc = IniDocument::read_file(path_);
  // The 30 keys of the write order plus the carried-over keep_wav.
  EXPECT_EQ(doc.keys("Section1").size(), 31u);
  EXPECT_EQ(doc.get_raw("Other", "k").value(), "v");
  EXPECT_EQ(dir_.count(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The process-wide values

TEST(SettingsStore, UpdatesAreSerialisedAndSnapshotsWhole) {
  // Both counters start equal and each update raises both, so a reader that ever sees them differ
  // has caught a half-finished update.
  Settings start;
  start.bcc = 0;
  start.copy_from_email = 0;
  publish_settings(start);

  constexpr int kWriters = 4;
  constexpr int kUpdates = 500;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Holding the shared pointer keeps this snapshot alive while the writers publish newer ones;
      // both fields must be read from the same snapshot.
      const std::shared_ptr<const Settings> s = current_settings();
      if (s->bcc != s->copy_from_email) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < kUpdates; ++i) {
        // The callback changes the newest values while other updates wait. If two updates could
        // start from the same values, one increment would be lost.
        update_settings([](Settings& s) {
          ++s.bcc;
          ++s.copy_from_email;
        });
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers have finished, so the reader keeps checking during all their
  // updates.
  done = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  // 4 writers with 500 updates each must give 2000; a lost update would leave less.
  EXPECT_EQ(current_settings()->bcc, kWriters * kUpdates);

  // A snapshot stays as it was after newer values are published.
  const std::shared_ptr<const Settings> old = current_settings();
  update_settings([](Settings& s) { s.instance_id = "new"; });
  EXPECT_EQ(old->instance_id, "");
  EXPECT_EQ(current_settings()->instance_id, "new");
  // Puts the defaults back, because the store outlives this test and later tests in the process
  // would see its values.
  publish_settings(Settings{});
}

// What the pages may save: each key's edges and the reason the operator sees beside the field.
TEST(SettingProblem, RefusesWithAReasonAndTakesTheEdges) {
  struct Case {
    const char* key;
    const char* text;
    const char* reason;  // "" when taken, else a part of the reason
  };
  // Surrounding spaces are ignored, as with port 65535. Choices are matched by exact spelling
  // except for lower-case verizon, and email_security may also be empty. Free text must have its
  // percent signs doubled, because a write would otherwise fail on it.
  const Case cases[] = {
      {"email_port", "587", ""},
      {"email_port", " 65535 ", ""},
      {"email_port", "1", ""},
      {"email_port", "99999", "a port is a whole number from 1 to 65535, not \"99999\""},
      {"email_port", "0", "from 1 to 65535"},
      {"email_port", "2x5", "from 1 to 65535"},
      {"email_port", "587.0", "from 1 to 65535"},
      {"upload_ftp_port", "70000", "a port is"},
      {"gui_remote_access_port", "-1", "a port is"},
      {"bcc", "1", ""},
      {"bcc", "2", "a yes/no setting is 0 or 1, not \"2\""},
      {"allow_remote_commands", "yes", "0 or 1"},
      {"email_priority", "5", ""},
      {"email_priority", "6", "the priority is a whole number from 1 to 5"},
      {"audio_threshold", "32767", ""},
      {"audio_threshold", "0", "the squelch level is a whole number from 1 to 32767"},
      {"audio_threshold", "32768", "from 1 to 32767"},
      {"email_security", "SSL", ""},
      {"email_security", "", ""},
      {"email_security", "starttls", "one of STARTTLS, SSL, none, not \"starttls\""},
      {"email_send_sequential", "Verizon", ""},
      {"email_send_sequential", "verizon", ""},
      {"email_send_sequential", "some", "one of none, all, Verizon, not"},
      {"audio_channel", "stereo", "one of mono, left, right"},
      {"tone_offset", "-0.0099", ""},
      {"tone_offset", "-11.07", "is outside -0.2 to 0.2: it is a factor"},
      {"tone_offset", "abc", "a number, not \"abc\""},
      {"update_interval", "0", ""},  // raised to its floor when applied, not refused
      {"update_interval", "soon", "a number"},
      {"email_from", "%", "a lone % cannot be stored"},
      {"email_from", "50%% off <a@example.org>", ""},
      {"instance_id", "Station 100%", "write %% for a percent sign"},
      {"upload_file_prefix", "%(x)s", "write %% for a percent sign"},
      {"email_pwd", "JQ==", ""},  // Base64, never refused for a '%'
  };
  for (const Case& c : cases) {
    const std::string problem = setting_problem(c.key, c.text);
    // Accepted texts need their own exact check, since every string contains the empty one and
    // HasSubstr would pass on any refusal.
    if (*c.reason == '\0') {
      EXPECT_EQ(problem, "") << c.key << " = " << c.text;
    } else {
      EXPECT_THAT(problem, HasSubstr(c.reason)) << c.key << " = " << c.text;
    }
  }
}

}  // namespace
}  // namespace halvane
