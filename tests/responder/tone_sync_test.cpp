/*
 * Runs whole syncs against a scripted HTTPS server and checks what each leaves behind: the log,
 * tones.cfg, config.cfg, the published settings and the number of reloads. The fixture gives each
 * test its own files and server, and the small JSON builders compose a reply from single groups
 * outward. Settings are published before the first sync, and each reply is scripted before the
 * call that fetches it.
 */
#include "responder/tone_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "detection/tone_keys.h"
#include "service_fixture.h"
#include "settings/remote_tones.h"
#include "settings/settings.h"
#include "support/capture_stdout.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

using nlohmann::json;
using test::nested;
using test::ServiceServer;
using test_support::CapturedStdout;
using test_support::read_text;
using test_support::ScratchDir;
using test_support::write_text;

// The interval of 5.0 minutes equals the 300 seconds that reply() gives by default, so a sync that
// says nothing about polling has no reason to rewrite this file.
constexpr const char* kConfig =
    "[Section1]\nvantry_api_key = key-1\nupdate_interval = 5.0\ntone_offset = 0\n"
    "mp3_bitrate = 16k\ninput_device_index = 0\noutput_device_index = 0\n"
    "audio_threshold = 1\n";
// The description Old occurs in no scripted reply, so it shows whether the file was replaced.
constexpr const char* kOldTones = "[Tone1]\ndescription = Old\n\n";

// The members that both kinds of group share. The null alert_command is expected in tones.cfg as
// an empty value, and createDate is not expected there at all.
json common(const std::string& id, const std::string& name) {
  return {{"_id", id},
          {"subscriberId", "sub-9"},
          {"name", name},
          {"tone_tolerance", 0.02},
          {"release_time", 300},
          {"record_seconds", 15},
          {"playback_during_record", 1},
          {"ignore_after", 0},
          {"record_delay", 1.5},
          {"post_email_command", ""},
          {"alert_command", nullptr},
          {"createDate", "2024-01-01"}};
}

json two_tone(const std::string& id, const std::string& name, const std::string& type = "ab tone") {
  json g = common(id, name);
  g.update({{"type", type},
            {"atone", 600.9},
            {"atonelength", 1},
            {"btone", 1153.4},
            {"btonelength", 3},
            {"gaplength", 0}});
  return g;
}

// The type has no default because the tests use this builder for real long tones and also for near
// misses of the two-tone type.
json long_tone(const std::string& id, const std::string& name, const std::string& type) {
  json g = common(id, name);
  g.update({{"type", type}, {"longtone", 1000}, {"longtonelength", 8}});
  return g;
}

// Wraps the groups and the polling setting as one reply. The polling value is json, so that tests
// can send a number, a numeric string or plain text.
json reply(const json& groups, const json& polling = 300) {
  return {{"data",
           {{"getMutualPagerGroupsList", groups},
            {"getHLVSetting", {{"keySetting", "pollingSeconds"}, {"keyValue", polling}}}}}};
}

// Members are built in the order they are declared: sync_ comes last because it needs the paths,
// the running server's address and the reload counter.
class ToneSyncTest : public ::testing::Test {
 protected:
  // Published settings are shared by the process, so each test puts them back to kConfig here.
  void SetUp() override {
    write_text(config_, kConfig);
    write_text(tones_, kOldTones);
    publish_settings(load_settings(config_));
  }

  // One sync against a service giving `answer`; returns its output.
  std::string sync(const json& answer) {
    server_.set_script(json::array({answer}));
    CapturedStdout out;
    sync_.vantry_updatetones();
    return out.take();
  }

  ScratchDir dir_{"tonesync"};
  std::string config_ = dir_.file("config.cfg");
  std::string tones_ = dir_.file("tones.cfg");
  ServiceServer server_{dir_.path() / "server", json::array()};
  // Atomic because one test runs syncs on two threads.
  std::atomic<int> reloads_{0};
  ToneSync sync_{std::make_shared<ResponderClient>(make_https_transport(server_.url()), "secret"),
                 tones_, ConfigFile{config_, {}}, [this] { ++reloads_; }};
};

// The two kinds are numbered separately while the service's order is kept: two-tone, long,
// two-tone becomes Tone1, Longtone1, Tone2.
TEST_F(ToneSyncTest, GroupsBecomeSectionsInTheServicesOrder) {
  const std::string out =
      sync({{"json",
             reply(json::array({two_tone("t1", "Station 1"), long_tone("l1", "Siren", "long tone"),
                                two_tone("t2", "Station 2")}))}});
  EXPECT_NE(out.find("succesfully updated tone info from Vantry\n"), std::string::npos) << out;
  const std::string common_keys =
      "vantry_subscriber_id = sub-9\ntone_tolerance = 0.02\nrelease_time = 300\n"
      "record_seconds = 15\nplayback_during_record = 1\nignore_after = 0\nrecord_delay = 1.5\n"
      "post_email_command = \nalert_command = \n\n";
  const std::string ab =
      "atone = 600.9\natonelength = 1\nbtone = 1153.4\nbtonelength = 3\n"
      "gaplength = 0\n";
  // The origin line first: the service's commands stay remote at every later load.
  EXPECT_EQ(read_text(tones_),
            std::string(kRemoteOriginLine) + "\n[Tone1]\n" + ab +
                "description = Station 1\nvantry_tone_id = t1\n" + common_keys +
                "[Longtone1]\nlongtone = 1000\nlongtonelength = 8\ndescription = Siren\n"
                "vantry_tone_id = l1\n" +
                common_keys + "[Tone2]\n" + ab + "description = Station 2\nvantry_tone_id = t2\n" +
                common_keys);
  EXPECT_EQ(reloads_, 1);
  // 300 seconds is the 5.0 minutes already set: config.cfg is not written.
  EXPECT_EQ(read_text(config_), kConfig);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // A single query fetches both the groups and the polling setting.
  EXPECT_EQ(test::query_of(requests[0]),
            "query {getMutualPagerGroupsList {_id subscriberId name type tone_tolerance "
            "gaplength ignore_after record_delay record_seconds release_time "
            "playback_during_record post_email_command alert_command atone btone atonelength "
            "btonelength longtone longtonelength createDate},getHLVSetting(keySetting: "
            "\"pollingSeconds\"){keySetting keyValue}}");
  EXPECT_EQ(test::header(requests[0], "Authorization"), "HLVApiKey key-1");
}

// A key the table takes from the service must be asked for, or every sync would fail on the
// missing member.
TEST(ToneSyncQuery, AsksForEveryMemberTheToneKeysAreWrittenFrom) {
  const std::string document = kToneSyncDocument;
  for (const ToneKey& entry : tone_keys()) {
    // Entries without a service member are not filled from the reply, so the query need not name
    // them.
    if (entry.service == nullptr) continue;
    const std::string member = entry.service;
    // The characters around the name matter: a bare search for atone would also be satisfied by
    // atonelength. A member directly before a closing brace would not be found this way.
    EXPECT_TRUE(document.find(" " + member + " ") != std::string::npos ||
                document.find("{" + member + " ") != std::string::npos)
        << member;
  }
}

// Capitals, a doubled space and a leading space each make the type differ, as nothing is trimmed
// or folded. Such groups are read as long tones, which is why they carry long-tone members.
TEST_F(ToneSyncTest, OnlyTheExactTypeAbToneGivesATwoToneSection) {
  sync({{"json", reply(json::array({long_tone("a", "A", "AB tone"), long_tone("b", "B", "ab  tone"),
                                    long_tone("c", "C", " ab tone")}))}});
  const IniDocument doc = IniDocument::read_file(tones_);
  EXPECT_EQ(doc.sections(), (std::vector<std::string>{"Longtone1", "Longtone2", "Longtone3"}));
}

TEST_F(ToneSyncTest, PollingSecondsBecomeTheIntervalWrittenOnlyWhenItChanges) {
  struct Case {
    json polling;
    double interval;
    bool written;
  };
  // The order matters, because each case starts from the interval the previous one left. 600
  // seconds becomes 10.0 minutes and is written, the string "90" becomes 1.5 and is written, and
  // the same value again changes nothing.
  for (const Case& c : {Case{300, 5.0, false}, Case{600, 10.0, true}, Case{"90", 1.5, true},
                        Case{"90", 1.5, false}}) {
    SCOPED_TRACE(c.polling.dump());
    const std::string before = read_text(config_);
    // The empty group list is refused, yet the interval is still taken over and the reload still
    // runs.
    sync({{"json", reply(json::array(), c.polling)}});
    EXPECT_EQ(current_settings()->update_interval, c.interval);
    EXPECT_EQ(read_text(config_) != before, c.written);
  }
  // Reading the file back shows that the new interval reached the disk, not just the settings in
  // memory.
  EXPECT_EQ(load_settings(config_).update_interval, 1.5);
  EXPECT_EQ(reloads_, 4);
}

// A pollingSeconds of 0 made the main loop sync at every cycle (about five times a second).
TEST_F(ToneSyncTest, PollingSecondsZeroIsRaisedToTheFloorWithALine) {
  const json groups = json::array({two_tone("t1", "One")});
  std::string out = sync({{"json", reply(groups, 0)}});
  EXPECT_NE(out.find("update_interval 0.0 from the service's pollingSeconds is below 0.1 minute - "
                     "raised to 0.1\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(current_settings()->update_interval, 0.1);
  EXPECT_EQ(load_settings(config_).update_interval, 0.1);
  const std::string written = read_text(config_);
  // The string "0" is raised to the same floor before the comparison with the current interval, so
  // it counts as unchanged.
  sync({{"json", reply(groups, "0")}});
  EXPECT_EQ(read_text(config_), written);  // already 0.1: not written again
}

// A reply without a single group would leave nothing to detect: it is refused with one line
// instead of the success line; tones.cfg stays and the reload still runs (on the same file).
TEST_F(ToneSyncTest, NoGroupIsRefusedAndTonesCfgStays) {
  const std::string out = sync({{"json", reply(json::array())}});
  // The whole output is compared, which also rules out a success line or a trace.
  EXPECT_EQ(out,
            "the service returned no pager group - tones.cfg and the tone sets in use are kept\n");
  EXPECT_EQ(read_text(tones_), kOldTones);
  EXPECT_EQ(reloads_, 1);
}

// Failures: the error line, the reply ("0" for none, nothing when no reply was decoded), a
// trace; tones.cfg keeps the groups before the failure, and the reload runs in every case.
TEST_F(ToneSyncTest, FailuresLeaveTheFileAndStillReload) {
  json missing = two_tone("t2", "Two");
  missing.erase("btone");
  // A percent sign that starts no valid sequence makes the writing of this group fail.
  json percent = two_tone("t2", "50% off");
  struct Case {
    const char* name;
    json answer;
    std::string reply_line;  // "" when none is logged
    std::string tones;       // the file afterwards
  };
  // Only the start of the file is given, since the section's keys are checked in another test.
  const std::string first_only = std::string(kRemoteOriginLine) + "\n[Tone1]\n";
  // A reply that was decoded is logged as JSON, so its first character is enough to recognise it.
  // In the last two cases the first group is already written when the second one fails, so the old
  // tones are gone and Tone1 remains.
  const std::vector<Case> cases = {
      {"status 500", {{"status", 500}, {"body", "x"}}, "0", kOldTones},
      {"not JSON", {{"body", "<html>"}}, "", kOldTones},
      {"nested 100000 deep", {{"body", nested(100000)}}, "0", kOldTones},
      {"no keyValue", {{"json", {{"data", {{"getHLVSetting", json::object()}}}}}}, "{", kOldTones},
      {"keyValue not a number", {{"json", reply(json::array(), "soon")}}, "{", kOldTones},
      {"group without a member",
       {{"json", reply(json::array({two_tone("t1", "One"), missing}))}},
       "{",
       first_only},
      {"lone percent",
       {{"json", reply(json::array({two_tone("t1", "One"), percent}))}},
       "{",
       first_only},
  };
  int reloads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may have changed the file, so each one starts again from the old tones.
    write_text(tones_, kOldTones);
    const std::string out = sync(c.answer);
    // Counting along with the fixture shows exactly one reload for each failure.
    EXPECT_EQ(++reloads, reloads_);
    const auto at = out.find("error while updating tone info from Vantry\n");
    ASSERT_NE(at, std::string::npos) << out;
    // The 43 is the length of the error line including its line end, so after begins with whatever
    // was logged next.
    const std::string after = out.substr(at + 43);
    if (c.reply_line.empty()) {
      EXPECT_EQ(after.rfind("Traceback (vantry_updatetones):\n", 0), 0u) << out;
    } else {
      EXPECT_EQ(after.rfind(c.reply_line, 0), 0u) << out;
      EXPECT_NE(after.find("\nTraceback (vantry_updatetones):\n"), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("succesfully"), std::string::npos);
    EXPECT_EQ(read_text(tones_).substr(0, c.tones.size()), c.tones);
    // The comparison above covers only the start of the file; the section list shows that nothing
    // of the failed group follows.
    if (c.tones == first_only) {
      EXPECT_EQ(IniDocument::read_file(tones_).sections(), std::vector<std::string>{"Tone1"});
    }
  }
  EXPECT_EQ(read_text(config_), kConfig);
}

TEST_F(ToneSyncTest, TwoSyncsAtOnceTakeTurns) {
  // The answer is held back for half a second. Overlapping syncs would send their queries almost
  // together, whereas syncs that take turns send them at least that far apart; the bound of 0.45
  // leaves a little room for timing.
  server_.set_script(
      json::array({{{"json", reply(json::array({two_tone("t1", "One")}))}, {"delay", 0.5}}}));
  CapturedStdout out;
  std::thread other([this] { sync_.vantry_updatetones(); });
  sync_.vantry_updatetones();
  other.join();
  // Ends the capture after both threads are done, so that messages from failed checks below are
  // printed.
  out.take();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second query is sent only once the first sync has written its file.
  EXPECT_GE(requests[1]["time"].get<double>() - requests[0]["time"].get<double>(), 0.45);
  EXPECT_EQ(IniDocument::read_file(tones_).sections(), std::vector<std::string>{"Tone1"});
  EXPECT_EQ(reloads_, 2);
}

}  // namespace
}  // namespace halvane
