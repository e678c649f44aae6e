#include "ui/page_calls.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "detection/heard_log.h"
#include "settings/ini.h"
#include "settings/settings.h"
#include "settings/tone_cipher.h"
#include "support/capture_stdout.h"
#include "support/full_file_system.h"
#include "support/scratch_dir.h"
#include "support/time_zone.h"
#include "ui/bridge_protocol.h"

namespace halvane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Makes a symbolic link. Windows lets only privileged users make them: there a failure means
// the test leaves out what goes through links; a POSIX system always makes them.
bool symlink_made(const fs::path& target, const fs::path& link) {
  std::error_code error;
  fs::create_symlink(target, link, error);
#ifndef _WIN32
  EXPECT_FALSE(error) << link;
#endif
  return !error;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The page calls in a scratch working directory, with workers run inline and every hook
// recorded.
class PageCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directory("audio");
    std::ofstream("config.cfg") << "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\n"
                                   "input_device_index = 0\noutput_device_index = 1\n"
                                   "audio_threshold = 300\n";
    publish_settings(load_settings("config.cfg"));

    devices_.input_devices = {"pulse", "mic", "mic"};
    devices_.input_device_indices = {{"pulse", 0}, {"mic", 2}};
    devices_.inv_input_device_indices = {{0, "pulse"}, {1, "mic"}, {2, "mic"}};
    devices_.output_devices = {"pulse", "out"};
    devices_.output_device_indices = {{"pulse", 0}, {"out", 1}};
    devices_.inv_output_device_indices = {{0, "pulse"}, {1, "out"}};

    PageCallHooks hooks;
    hooks.version = "halvane";
    hooks.freq = [] { return 1234.5; };
    hooks.max_audio_level = [] { return 0LL; };
    hooks.devices = [this] { return devices_; };
    hooks.change_device = [this](bool input, int index) {
      events_.push_back(std::string(input ? "input " : "output ") + std::to_string(index));
      return true;
    };
    hooks.reload_tones = [this] { events_.push_back("updatetones"); };
    hooks.reload_tone_file = [this] { events_.push_back("readtones"); };
    hooks.message_box = [this](const std::string& title, const std::string& text,
                               const std::string&) { events_.push_back(title + ": " + text); };
    hooks.mail = [this](const std::string& to, const std::string&, const std::string&,
                        const std::string& attach) {
      attached_.push_back(attach);
      return MailResult{MailOutcome::sent, "sent to " + to};
    };
    hooks.reset_tones = [this](double delay, const std::string& d) {
      events_.push_back("reset " + std::to_string(delay) + " " + d);
    };
    hooks.start_worker = [](std::function<void()> work) { work(); };
    hooks.heard = [this](std::size_t limit) { return heard_.recent(limit); };
    hooks.measure_tone = [this](double seconds, std::function<void(const ToneReading&)> done) {
      meters_.measure_tone(seconds, std::move(done));
    };
    hooks.measure_levels = [this](double seconds, std::function<void(const LevelReading&)> done) {
      meters_.measure_levels(seconds, std::move(done));
    };
    hooks.log_file = [this] { return log_file_; };
    hooks.log_piece_limit = 64;
    add_page_calls(table_, hooks);
    hooks_ = hooks;
  }
  void TearDown() override { fs::current_path(previous_); }

  // Runs a call; returns the message the page gets.
  std::string call(const std::string& name, json args = json::array()) {
    std::string answer;
    table_.dispatch(name, args, Reply(1, [&answer](const std::string& m) { answer = m; }));
    return answer;
  }
  json result(const std::string& name, json args = json::array()) {
    const json answer = json::parse(call(name, std::move(args)));
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.value("result", json());
  }

  // The text of a call's failure ("" when it answered a result).
  std::string failure(const std::string& name, json args) {
    const json answer = json::parse(call(name, std::move(args)));
    return answer.value("error", std::string());
  }

  // The settings document as the page sends it back: every key filled.
  json settings_page() {
    json page = json::parse(result("send_config_json").get<std::string>());
    for (const char* key :
         {"vantry_api_key", "email_user", "email_from", "email_server", "email_security",
          "email_priority", "audio_channel", "email_send_sequential", "upload_ftp_server",
          "upload_ftp_username", "upload_ftp_remote_path", "upload_file_prefix", "email_pwd",
          "upload_ftp_password"}) {
      if (!page["Section1"].contains(key)) page["Section1"][key] = "";
    }
    for (const char* key : {"email_port", "email_authentication", "bcc", "copy_from_email",
                            "start_headless", "allow_remote_access", "upload_ftp_port"}) {
      page["Section1"][key] = "1";
    }
    page["Section1"]["update_interval"] = "60";
    page["Section1"]["email_priority"] = "3";
    page["Section1"]["gui_remote_access_port"] = "8080";
    page["Section1"]["instance_id"] = "none";
    return page;
  }

  test_support::ScratchDir dir_{"page-calls"};
  PageCallHooks hooks_;  // as given to the table, for tables of a test's own
  std::string log_file_ = "run.log";
  fs::path previous_;
  DeviceDiscovery devices_;
  CallTable table_;
  std::vector<std::string> events_;
  std::vector<std::string> attached_;  // what the mail hook was asked to attach
  HeardFile heard_{"heard.log"};       // in the scratch directory, made current in SetUp
  BlockMeters meters_;
};

TEST_F(PageCallsTest, ReadoutsAndVersion) {
  EXPECT_EQ(result("pass_freq"), 1234.5);
  EXPECT_EQ(result("pass_max_audio_level"), "0");
  EXPECT_EQ(result("send_version"), json::array({"halvane", " Port 8080", false}));
  EXPECT_EQ(result("send_audio_files"), "[]");
  std::ofstream("audio/a.mp3") << "x";
  EXPECT_EQ(result("send_audio_files"), "[\"a.mp3\"]");
  EXPECT_EQ(result("pass_squelch_slider_level"),
            json::array({"300", {"pulse", "mic", "mic"}, {"pulse", "out"}, "pulse", "out"}));
}

TEST_F(PageCallsTest, SquelchAndDevicesAreSaved) {
  EXPECT_EQ(result("update_squelch_slider_level", {1}), nullptr);
  EXPECT_EQ(current_settings()->audio_threshold, 1);
  EXPECT_NE(slurp("config.cfg").find("audio_threshold = 1\n"), std::string::npos);
  EXPECT_EQ(result("update_squelch_slider_level", {32767}), nullptr);
  EXPECT_EQ(current_settings()->audio_threshold, 32767);
  // The slider and the box share one range: outside it nothing changes.
  for (const json& level : {json(0), json(32768), json(-5), json("loud")}) {
    EXPECT_NE(failure("update_squelch_slider_level", {level}), "") << level;
  }
  EXPECT_EQ(failure("update_squelch_slider_level", {0}),
            "the squelch level is a whole number from 1 to 32767, not \"0\"");
  EXPECT_EQ(current_settings()->audio_threshold, 32767);

  result("update_audio_input_device", {"mic"});      // two of that name: the later one
  result("update_audio_input_device", {"missing"});  // no change, yet saved and reopened
  result("update_audio_output_device", {"pulse"});
  EXPECT_EQ(events_, (std::vector<std::string>{"input 2", "input 0", "output 0"}));
}

TEST_F(PageCallsTest, SettingsRoundTripRewritesConfigAndReloads) {
  std::ofstream("config.cfg", std::ios::app)
      << "email_pwd = c2VjcmV0\nupload_ftp_password = \ninstance_id = none\n";
  // The stored password must survive an empty text.
  json page = settings_page();
  page["Section1"]["update_interval"] = "30";
  page["Section1"]["gui_remote_access_port"] = "18070";
  page["Section1"]["instance_id"] = "Station 4";
  publish_settings(load_settings("config.cfg"));
  EXPECT_EQ(current_settings()->email_pwd, "secret");
  EXPECT_EQ(result("receive_config_json", {page.dump()}), nullptr);
  EXPECT_EQ(events_, (std::vector<std::string>{"updatetones"}));
  const IniDocument written = IniDocument::read_file("config.cfg");
  EXPECT_EQ(written.get_raw("Section1", "email_pwd"), "c2VjcmV0");
  EXPECT_EQ(written.get_raw("Section1", "instance_id"), "Station 4");
  EXPECT_EQ(written.get_raw("Section1", "gui_remote_access_port"), "18070");
  EXPECT_EQ(result("send_version")[1], "Station 4 Port 18070");

  // Without instance_id: nothing applied, written or reloaded, the page gets the key and why.
  page["Section1"].erase("instance_id");
  page["Section1"]["email_user"] = "late@example.com";
  EXPECT_EQ(failure("receive_config_json", {page.dump()}),
            "instance_id: missing from the settings document");
  EXPECT_EQ(current_settings()->email_user, "");
  EXPECT_EQ(IniDocument::read_file("config.cfg").get_raw("Section1", "email_user"), "");
  EXPECT_EQ(events_.size(), 1u);
}

// The program checks every value of a settings save: the check call answers each refused key
// with its reason, and a save with one changes nothing.
TEST_F(PageCallsTest, RefusedSettingsAnswerTheFieldAndTheReasonAndChangeNothing) {
  json page = settings_page();
  EXPECT_EQ(result("check_config_json", {page.dump()}), json::array());
  page["Section1"]["email_port"] = "99999";
  page["Section1"]["email_from"] = "%";
  page["Section1"]["bcc"] = "2";
  page["Section1"]["email_user"] = "late@example.com";
  const json problems = result("check_config_json", {page.dump()});
  ASSERT_EQ(problems.size(), 3u) << problems.dump();
  EXPECT_EQ(problems[0][0], "email_from");
  EXPECT_NE(problems[0][1].get<std::string>().find("lone %"), std::string::npos);
  EXPECT_EQ(problems[1][0], "email_port");
  EXPECT_EQ(problems[1][1], "a port is a whole number from 1 to 65535, not \"99999\"");
  EXPECT_EQ(problems[2][0], "bcc");

  const std::string before = slurp("config.cfg");
  EXPECT_EQ(failure("receive_config_json", {page.dump()}).rfind("email_from: a lone %", 0), 0u);
  EXPECT_EQ(current_settings()->email_user, "");
  EXPECT_EQ(slurp("config.cfg"), before);
  EXPECT_TRUE(events_.empty());
  EXPECT_NE(failure("check_config_json", {"[1]"}), "");
}

TEST_F(PageCallsTest, SavesOnAFullDiskAnswerAnErrorKeepTheValueAndTheOldFile) {
  test_support::FullFileSystem disk(dir_.path() / "full");
  if (!disk.mounted()) GTEST_SKIP() << "a small file system cannot be mounted here";
  fs::copy_file("config.cfg", "full/config.cfg");
  fs::current_path("full");
  const json page = settings_page();
  disk.fill();
  const std::string before = slurp("config.cfg");

  // The squelch slider and the settings page: each answers an error that names the file and
  // the cause; the value is in effect; config.cfg is as it was, with no temporary file beside
  // it; a failed settings save starts no reload.
  const json squelch = json::parse(call("update_squelch_slider_level", {77}));
  ASSERT_TRUE(squelch.contains("error")) << squelch.dump();
  json saved = page;
  saved["Section1"]["email_server"] = "smtp.full.example";
  const json settings = json::parse(call("receive_config_json", {saved.dump()}));
  ASSERT_TRUE(settings.contains("error")) << settings.dump();
  for (const json& answer : {squelch, settings}) {
    const std::string text = answer["error"].get<std::string>();
    EXPECT_NE(text.find("config.cfg"), std::string::npos) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  }
  EXPECT_EQ(current_settings()->audio_threshold, 77);
  EXPECT_EQ(current_settings()->email_server, "smtp.full.example");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(slurp("config.cfg"), before);
  for (const auto& entry : fs::directory_iterator(".")) {
    EXPECT_TRUE(entry.path().filename() == "config.cfg" || entry.path().filename() == "filler")
        << entry.path();
  }

  // Room again: the next save writes what is in effect.
  disk.free_room();
  EXPECT_EQ(result("receive_config_json", {saved.dump()}), nullptr);
  const IniDocument written = IniDocument::read_file("config.cfg");
  EXPECT_EQ(written.get_raw("Section1", "email_server"), "smtp.full.example");
  EXPECT_EQ(written.get_raw("Section1", "audio_threshold"), "77");
  EXPECT_EQ(events_, (std::vector<std::string>{"updatetones"}));
}

TEST_F(PageCallsTest, PlainToneFilesSaveLoadAndReloadOnlyTonesCfg) {
  const std::string doc = R"({"Tone2": {"description": "E 2"}, "Tone1": {"description": "E 1"}})";
  EXPECT_EQ(result("receive_tones_json", {doc, "other.cfg", ""}), nullptr);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(result("receive_tones_json", {doc, "tones.cfg", ""}), nullptr);
  EXPECT_EQ(events_, (std::vector<std::string>{"readtones"}));
  EXPECT_EQ(slurp("tones.cfg"), "[Tone1]\ndescription = E 1\n\n[Tone2]\ndescription = E 2\n\n");
  EXPECT_EQ(result("send_tones_json", {"tones.cfg", ""})[0],
            R"({"Tone1":{"description":"E 1"},"Tone2":{"description":"E 2"}})");

  // Refused before anything is written.
  for (const char* bad : {R"({"Tone500": {"a": "1"}})", R"({"Tone1": {"a": "100%"}})"}) {
    EXPECT_TRUE(json::parse(call("receive_tones_json", {bad, "x.cfg", ""})).contains("error"));
  }
  const std::string escape = call("receive_tones_json", {doc, "../escape.cfg", ""});
  EXPECT_NE(escape.find("may not leave"), std::string::npos);
  EXPECT_NE(call("send_tones_json", {"/etc/passwd", ""}).find("absolute"), std::string::npos);
  EXPECT_FALSE(fs::exists("x.cfg"));
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape.cfg"));
}

TEST_F(PageCallsTest, EncryptedToneFilesAndTheirMessageBoxes) {
  const std::string doc = R"({"Tone1": {"Description": "E 1", "atone": 600}})";
  EXPECT_EQ(result("receive_tones_json", {doc, "tones.cfg", "k3y-8chr"}), nullptr);
  EXPECT_TRUE(events_.empty());  // no reload after an encrypted save
  EXPECT_EQ(fs::file_size("tones.cfg") % 8, 0u);
  EXPECT_FALSE(fs::exists("temp.tmp"));
  EXPECT_EQ(result("send_tones_json", {"tones.cfg", "k3y-8chr"})[0],
            R"({"Tone1":{"description":"E 1","atone":"600"}})");

  EXPECT_NE(failure("send_tones_json", {"tones.cfg", "wrongkey"}), "");
  EXPECT_NE(failure("send_tones_json", {"tones.cfg", "1234567"}), "");
  EXPECT_TRUE(
      json::parse(call("receive_tones_json", {doc, "new.cfg", "123456789"})).contains("error"));
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "Decryption Error: Error Decrypting File - Please Check Key",
                         "Decryption Error: Key Length Incorrect - Must be Exactly 8 Characters",
                         "Decryption Error: Key Length Incorrect - Must be Exactly 8 Characters"}));
  EXPECT_FALSE(fs::exists("new.cfg"));
  EXPECT_FALSE(fs::exists("temp.tmp"));

  // A plain file of a length that is no multiple of 8: a trace and the cause, no message box.
  std::ofstream("plain.cfg") << "[Tone1]\nx = 1\n";
  events_.clear();
  {
    test_support::CapturedStdout out;
    EXPECT_NE(failure("send_tones_json", {"plain.cfg", "12345678"}).find("multiple of 8"),
              std::string::npos);
  }
  EXPECT_TRUE(events_.empty());
}

// A load that finds no tone sets through a mistake must say so: an editor showing an empty
// list as loaded invites a save that removes every set.
TEST_F(PageCallsTest, ToneFileLoadsThatFailAnswerTheCause) {
  const std::string doc = R"({"Tone1": {"description": "E 1"}})";
  ASSERT_EQ(result("receive_tones_json", {doc, "secret.cfg", "k3y-8chr"}), nullptr);
  test_support::CapturedStdout out;
  const struct {
    const char* file;
    const char* key;
    const char* cause;
  } cases[] = {
      {"missing.cfg", "", "missing.cfg does not exist"},
      {"missing.cfg", "k3y-8chr", "missing.cfg does not exist"},
      {"secret.cfg", "wrongkey", "Please Check Key"},
      {"secret.cfg", "1234567", "Must be Exactly 8 Characters"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(failure("send_tones_json", {c.file, c.key}).find(c.cause), std::string::npos)
        << c.file << " with key \"" << c.key << "\"";
  }
  EXPECT_FALSE(fs::exists("temp.tmp"));
  // An existing file without sets is a true empty list.
  std::ofstream("empty.cfg") << "; no sets yet\n";
  EXPECT_EQ(result("send_tones_json", {"empty.cfg", ""}), json::array({"{}", false}));
}

// An empty list saved over a file with sets is refused unless the call confirms it.
TEST_F(PageCallsTest, EmptySaveOverToneSetsNeedsTheConfirmation) {
  const std::string doc = R"({"Tone1": {"description": "E 1"}})";
  ASSERT_EQ(result("receive_tones_json", {doc, "tones.cfg", ""}), nullptr);
  ASSERT_EQ(result("receive_tones_json", {doc, "secret.cfg", "k3y-8chr"}), nullptr);
  std::ofstream("garbled.cfg") << "[Tone1\n";
  events_.clear();
  for (const auto& [file, key] : {std::pair<const char*, const char*>{"tones.cfg", ""},
                                  {"secret.cfg", "k3y-8chr"},
                                  {"secret.cfg", "wrongkey"},
                                  {"garbled.cfg", ""}}) {
    const std::string before = slurp(file);
    EXPECT_NE(failure("receive_tones_json", {"{}", file, key}).find("holds tone sets"),
              std::string::npos)
        << file;
    EXPECT_NE(failure("receive_tones_json", {"{}", file, key, false}), "") << file;
    EXPECT_EQ(slurp(file), before) << file;
  }
  EXPECT_TRUE(events_.empty());

  // Confirmed, or over a file without sets or none at all, the empty list is saved.
  EXPECT_EQ(result("receive_tones_json", {"{}", "tones.cfg", "", true}), nullptr);
  EXPECT_EQ(slurp("tones.cfg"), "");
  EXPECT_EQ(events_, (std::vector<std::string>{"readtones"}));
  EXPECT_EQ(result("receive_tones_json", {"{}", "tones.cfg", ""}), nullptr);
  EXPECT_EQ(result("receive_tones_json", {"{}", "new.cfg", ""}), nullptr);
  EXPECT_EQ(result("receive_tones_json", {"{}", "secret.cfg", "k3y-8chr", true}), nullptr);
  EXPECT_EQ(result("send_tones_json", {"secret.cfg", "k3y-8chr"})[0], "{}");
}

TEST_F(PageCallsTest, ToneOffsetAdviceUsesTheOffsetInEffect) {
  update_settings([](Settings& s) { s.tone_offset = 0.01; });
  const json advice = result("tone_offset_advice", {1000, 1010});
  EXPECT_DOUBLE_EQ(advice[0].get<double>(), 0.01);
  EXPECT_NEAR(advice[1].get<double>(), 0, 1e-12);
  EXPECT_EQ(advice[2], "");
  // A tone far off (the wrong tone played) gives advice that a save would refuse.
  EXPECT_NE(result("tone_offset_advice", {1000, 600})[2].get<std::string>().find("outside"),
            std::string::npos);
  for (const json& bad : {json::array({1000}), json::array({"1000", 1010}), json::array({1000, 0}),
                          json::array({-5, 1010})}) {
    EXPECT_NE(failure("tone_offset_advice", bad), "") << bad.dump();
  }
}

// Tone check's Apply: the factor is in effect at once and saved; one out of range is refused
// with the reason and changes nothing.
TEST_F(PageCallsTest, UpdateToneOffsetAppliesAndSavesOrRefusesWithTheReason) {
  EXPECT_EQ(result("update_tone_offset", {-0.009901}), -0.009901);
  EXPECT_EQ(current_settings()->tone_offset, -0.009901);
  EXPECT_NE(slurp("config.cfg").find("tone_offset = -0.009901\n"), std::string::npos);
  EXPECT_NE(failure("update_tone_offset", {-11.07}).find("it is a factor"), std::string::npos);
  for (const json& bad : {json::array(), json::array({"0.01"})}) {
    EXPECT_NE(failure("update_tone_offset", bad), "") << bad.dump();
  }
  EXPECT_EQ(current_settings()->tone_offset, -0.009901);
}

// Measurements answer once their blocks are in; the Heard list reads the entries newest first.
TEST_F(PageCallsTest, MeasurementsAnswerWhenTheirBlocksAreInAndHeardListsEntries) {
  std::string tone, levels;
  table_.dispatch("measure_tone", json::array({1}),
                  Reply(1, [&tone](const std::string& m) { tone = m; }));
  table_.dispatch("suggest_squelch", json::array({1}),
                  Reply(2, [&levels](const std::string& m) { levels = m; }));
  for (int i = 0; i < 5; ++i) meters_.block(400 + i, true, 1010.0 + 0.1 * i);
  EXPECT_EQ(tone, "");
  for (int i = 0; i < 1; ++i) meters_.block(100, false, 0);
  ASSERT_NE(tone, "");
  const json reading = json::parse(tone)["result"];
  EXPECT_NEAR(reading[0].get<double>(), 1010.2, 1e-9);
  EXPECT_EQ(reading[1], 5);
  EXPECT_EQ(reading[2], 6);
  EXPECT_EQ(json::parse(levels)["result"], json::array({404, 490, 6}));
  EXPECT_NE(failure("measure_tone", {120}), "");

  EXPECT_EQ(result("send_heard"), json::array());
  Heard first{1734273123.5, {{1200.3, 1.0}, {1530.7, 3.0}}, "", "", "first", ""};
  Heard second{
      1734273200.0, {{1800.0, 2.5}}, "Siren", "long tone 2.5 s, needs 3.0 s", "second", ""};
  heard_.record(first);
  heard_.record(second);
  const json entries = result("send_heard");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["line"], "second");
  EXPECT_EQ(entries[0]["nearest"], "Siren");
  EXPECT_EQ(entries[1]["tones"],
            json::parse(R"([{"hz":1200.3,"seconds":1.0},{"hz":1530.7,"seconds":3.0}])"));
}

TEST_F(PageCallsTest, SlowCallsAnswerFromTheirWorker) {
  EXPECT_EQ(result("mail", {"a@x.com", "S", "B", ""}), json::array({1, "sent to a@x.com"}));
  EXPECT_EQ(result("reset_tones", {0, "E 1"}), nullptr);
  EXPECT_EQ(events_, (std::vector<std::string>{"reset 0.000000 E 1"}));
  EXPECT_TRUE(json::parse(call("mail", {"a@x.com"})).contains("error"));
}

// The Log page's pieces: the end of the log from a line start, then only what was added, in
// whole lines; a log that shrank, another file or too much new text start over from the end.
TEST_F(PageCallsTest, LogPiecesByOffset) {
  auto piece = [this](long long from, const std::string& file = "") {
    return result("send_log_since", {from, file});
  };
  std::ofstream("run.log", std::ios::binary) << "one\ntwo\n";
  json p = piece(-1);
  EXPECT_EQ(p["text"], "one\ntwo\n");
  EXPECT_EQ(p["offset"], 0);
  EXPECT_EQ(p["next"], 8);
  EXPECT_EQ(p["restarted"], true);
  EXPECT_EQ(p["file"], "run.log");

  std::ofstream("run.log", std::ios::app | std::ios::binary)
      << "thr";  // a line still being written
  p = piece(8);
  EXPECT_EQ(p["text"], "");
  EXPECT_EQ(p["next"], 8);
  EXPECT_EQ(p["restarted"], false);
  std::ofstream("run.log", std::ios::app | std::ios::binary) << "ee\n";
  p = piece(8);
  EXPECT_EQ(p["text"], "three\n");
  EXPECT_EQ(p["next"], 14);

  // Longer than a piece (64 bytes here): the end, from the first whole line in it.
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "line " + std::to_string(i) + "\n";
  std::ofstream("run.log", std::ios::app | std::ios::binary) << lines;
  const std::string whole = slurp("run.log");
  for (const long long from : {-1LL, 14LL, 100000LL}) {
    p = piece(from);
    const std::string text = p["text"];
    EXPECT_EQ(p["restarted"], true) << from;
    EXPECT_LE(text.size(), 64u) << from;
    EXPECT_EQ(whole.substr(p["offset"].get<size_t>(), text.size()), text) << from;
    EXPECT_EQ(whole[p["offset"].get<size_t>() - 1], '\n') << from;
    EXPECT_EQ(p["next"], whole.size()) << from;
    EXPECT_EQ(text.substr(text.size() - 8), "line 29\n") << from;
  }
  EXPECT_EQ(piece(static_cast<long long>(whole.size()))["text"], "");
  // At most the lines asked for: the last ones, from a line start.
  p = result("send_log_since", {-1, "", 2});
  EXPECT_EQ(p["text"], "line 28\nline 29\n");
  EXPECT_EQ(p["offset"], whole.size() - 16);
  EXPECT_EQ(p["restarted"], true);
  p = result("send_log_since", {static_cast<long long>(whole.size()) - 16, "", 1});
  EXPECT_EQ(p["text"], "line 29\n");
  EXPECT_EQ(p["restarted"], true);
  // An offset into another log file (a new day's) starts over in the file in use.
  EXPECT_EQ(piece(static_cast<long long>(whole.size()), "old.log")["restarted"], true);
  EXPECT_NE(failure("send_log_since", {"end"}), "");
}

// The log is read on a worker: the call returns before the file is touched.
TEST_F(PageCallsTest, LogPiecesAreReadOnAWorker) {
  std::ofstream("run.log", std::ios::binary) << "one\n";
  std::vector<std::function<void()>> queued;
  PageCallHooks hooks = hooks_;
  hooks.start_worker = [&queued](std::function<void()> work) { queued.push_back(std::move(work)); };
  CallTable table;
  add_page_calls(table, hooks);
  std::string answer;
  table.dispatch("send_log_since", {-1}, Reply(1, [&answer](const std::string& m) { answer = m; }));
  EXPECT_EQ(answer, "");
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(json::parse(answer)["result"]["text"], "one\n");
}

// MPEG 2.5 layer III frames, 32 kbit/s at 11025 Hz mono: 208 bytes and 576 samples each.
std::string mp3_frames(int count) {
  std::string frame(208, '\0');
  frame[0] = '\xff';
  frame[1] = '\xe3';
  frame[2] = '\x40';
  frame[3] = '\xc0';
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += frame;
  return bytes;
}

// AMR-NB at 12.2 kbit/s: 32-byte frames of 20 ms.
std::string amr_frames(int count) {
  std::string bytes = "#!AMR\n";
  for (int i = 0; i < count; ++i) bytes += '\x3c' + std::string(31, '\0');
  return bytes;
}

std::int64_t local_unix(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<std::int64_t>(
      test_support::local_seconds(year, month, day, hour, minute, second));
}

// Without the page journal the History page reads the recordings folder: one row per page,
// newest first, its files together, the length from the MP3, a 0-byte MP3 a failed recording.
TEST_F(PageCallsTest, HistoryFromTheRecordingsWithoutTheJournal) {
  std::ofstream("audio/Station_1__Engine_Ladder_2026_12_16_03_09_18.mp3", std::ios::binary)
      << mp3_frames(100);
  std::ofstream("audio/Station_1__Engine_Ladder_2026_12_16_03_09_18.amr", std::ios::binary)
      << amr_frames(250);
  std::ofstream("audio/Ladder_2_2026_12_16_04_00_00.mp3", std::ios::binary);
  std::ofstream("audio/notes.txt") << "not a recording";
  const json doc = result("send_history", {50});
  EXPECT_EQ(doc["resend"], false);
  ASSERT_EQ(doc["pages"].size(), 2u) << doc.dump();
  const json& failed = doc["pages"][0];
  EXPECT_EQ(failed["tone_set"], "Ladder 2");
  EXPECT_EQ(failed["heard_unix"], local_unix(2026, 12, 16, 4, 0, 0));
  EXPECT_EQ(failed["recording_failed"], true);
  EXPECT_EQ(failed["recording_error"],
            "Ladder_2_2026_12_16_04_00_00.mp3 is empty: the recording could not be made");
  const json& made = doc["pages"][1];
  EXPECT_EQ(made["tone_set"], "Station 1  Engine Ladder");
  EXPECT_EQ(made["heard_unix"], local_unix(2026, 12, 16, 3, 9, 18));
  EXPECT_EQ(made["recording_failed"], false);
  EXPECT_EQ(made["deliveries_known"], false);
  EXPECT_NEAR(made["seconds"].get<double>(), 100 * 576 / 11025.0, 1e-6);
  EXPECT_EQ(made["files"],
            json::parse(
                R"([{"name":"Station_1__Engine_Ladder_2026_12_16_03_09_18.mp3","type":"audio/mpeg"},
                            {"name":"Station_1__Engine_Ladder_2026_12_16_03_09_18.amr","type":"audio/amr"}])"));
  EXPECT_EQ(result("send_history", {1})["pages"].size(), 1u);
  EXPECT_NEAR(recording_seconds("audio/Station_1__Engine_Ladder_2026_12_16_03_09_18.amr"), 5.0,
              1e-9);
  EXPECT_EQ(failure("resend_page", {1}),
            "resending needs the page journal, which this station does not keep");
}

// With a source of pages (the journal), its rows and delivery results are shown and Resend
// reaches it.
TEST_F(PageCallsTest, HistoryFromASourceWithDeliveriesAndResend) {
  PageCallHooks hooks = hooks_;
  std::vector<std::int64_t> resent;
  hooks.history.recent_pages = [](size_t limit) {
    HistoryPage page;
    page.id = 42;
    page.heard_unix = 1800000000;
    page.tone_set = "Engine 1";
    page.deliveries_known = true;
    page.deliveries = {{"mp3_email", "crew@example.org", "sent", "", 1},
                       {"upload", "ftp.example.org", "failed", "530 Login incorrect", 3}};
    return std::vector<HistoryPage>(std::min<size_t>(limit, 1), page);
  };
  hooks.history.resend = [&resent](std::int64_t id) {
    resent.push_back(id);
    return std::string("queued again");
  };
  CallTable table;
  add_page_calls(table, hooks);
  auto answer = [&table](const std::string& name, json args) {
    std::string text;
    table.dispatch(name, args, Reply(1, [&text](const std::string& m) { text = m; }));
    return json::parse(text);
  };
  const json doc = answer("send_history", json::array())["result"];
  EXPECT_EQ(doc["resend"], true);
  ASSERT_EQ(doc["pages"].size(), 1u);
  EXPECT_EQ(doc["pages"][0]["deliveries"][1],
            json::parse(R"({"kind":"upload","recipients":"ftp.example.org","state":"failed",
                            "error":"530 Login incorrect","attempts":3})"));
  EXPECT_EQ(answer("resend_page", {42})["result"], "queued again");
  EXPECT_EQ(resent, std::vector<std::int64_t>{42});
}

// The tone editor reaches tone files only: the settings files with secrets are refused under
// any name that leads to them, and so is any file holding a secret key or lying outside the
// folder. Refused names get an error both to load and to save, and nothing is written.
TEST_F(PageCallsTest, ToneCallsRefuseSettingsFilesAndFilesWithSecrets) {
  std::ofstream("config.cfg", std::ios::app) << "email_pwd = c2VjcmV0\n";
  std::ofstream("redundant.cfg") << "[ftp]\nftp_password = hunter2\n";
  std::ofstream("remote.cfg") << "[remote]\nURL = http://x/tones.cfg\nkey = desk3y!!\n";
  std::ofstream("copy.cfg") << "[Section1]\nvantry_api_key = svc-123\n";
  std::ofstream("tones.cfg") << "[Tone1]\ndescription = E 1\n";
  fs::create_directory("sub");
  fs::create_hard_link("remote.cfg", "hard.cfg");
  std::vector<std::string> names = {"config.cfg",    "./CONFIG.cfg", "sub/Config.Cfg",
                                    "redundant.cfg", "./Remote.CFG", "hard.cfg",
                                    "copy.cfg"};
  test_support::ScratchDir outside{"page-calls-outside"};
  std::ofstream(outside.path() / "elsewhere.cfg") << "[Tone1]\ndescription = far\n";
  if (symlink_made("../config.cfg", "sub/tones.cfg")) {
    symlink_made("redundant.cfg", "sub/dangling.cfg");  // sub/redundant.cfg, not there
    symlink_made(outside.path() / "elsewhere.cfg", "far.cfg");
    symlink_made(outside.path(), "away");
    names.insert(names.end(), {"sub/tones.cfg", "sub/dangling.cfg", "far.cfg", "away/elsewhere.cfg",
                               "away/new.cfg"});
  }

  const std::string doc = R"({"Tone1": {"description": "E 9"}})";
  for (const std::string& name : names) {
    const std::string before = fs::exists(name) ? slurp(name) : "";
    const json load = json::parse(call("send_tones_json", {name, ""}));
    EXPECT_TRUE(load.contains("error")) << name << ": " << load.dump();
    EXPECT_NE(load.dump().find("refused"), std::string::npos) << name << ": " << load.dump();
    const json save = json::parse(call("receive_tones_json", {doc, name, ""}));
    EXPECT_TRUE(save.contains("error")) << name << ": " << save.dump();
    EXPECT_EQ(fs::exists(name) ? slurp(name) : "", before) << name;
  }
  EXPECT_FALSE(fs::exists(outside.path() / "new.cfg"));

  // Tone files keep working, under any spelling that stays in the folder.
  for (const char* name : {"tones.cfg", "./tones.cfg", "./sub/new.cfg"}) {
    EXPECT_EQ(result("receive_tones_json", {doc, name, ""}), nullptr) << name;
    EXPECT_EQ(result("send_tones_json", {name, ""})[0], R"({"Tone1":{"description":"E 9"}})")
        << name;
  }

  // An encrypted file whose plain text holds a secret is refused once decrypted.
  std::ofstream("locked.cfg", std::ios::binary)
      << des_ecb_encrypt(fill_to_des_blocks("[Section1]\ngui_password = cmVtb3Rl\n"), "k3y-8chr");
  const json locked = json::parse(call("send_tones_json", {"locked.cfg", "k3y-8chr"}));
  EXPECT_TRUE(locked.contains("error")) << locked.dump();
  EXPECT_EQ(locked.dump().find("cmVtb3Rl"), std::string::npos);
}

TEST_F(PageCallsTest, MailAttachesOnlyRecordingsFromTheAudioFolder) {
  std::ofstream("audio/E_1.mp3") << "mp3";
  fs::create_directory("audio/old");
  symlink_made("../config.cfg", "audio/link.mp3");  // refused as missing where not made
  for (const char* attach : {"config.cfg", "./audio/../config.cfg", "/etc/passwd", "audio",
                             "./audio/old", "./audio/missing.mp3", "audio/link.mp3"}) {
    const json answer = json::parse(call("mail", {"a@x.com", "S", "B", attach}));
    EXPECT_TRUE(answer.contains("error")) << attach << ": " << answer.dump();
  }
  EXPECT_TRUE(attached_.empty());

  for (const char* attach : {"./audio/E_1.mp3", "audio/E_1.mp3", ""}) {
    EXPECT_EQ(result("mail", {"a@x.com", "S", "B", attach}), json::array({1, "sent to a@x.com"}));
  }
  const std::string real = fs::canonical("audio/E_1.mp3").string();
  EXPECT_EQ(attached_, (std::vector<std::string>{real, real, ""}));
}

TEST(LogAnswer, IsReadOnAWorkerAndKeepsTheLastWholeLinesWithinItsLimit) {
  test_support::ScratchDir dir{"log-answer"};
  const std::string log = (dir.path() / "halvane.log").string();
  std::ofstream(log, std::ios::binary) << "first line\nsecond line\nthird\n";  // 29 bytes
  struct Case {
    size_t limit;
    const char* text;
  };
  const Case cases[] = {
      {100, "first line\nsecond line\nthird\n"},
      {29, "first line\nsecond line\nthird\n"},
      {18, "second line\nthird\n"},  // the cut falls on a line start
      {16, "third\n"},
      {3, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::function<void()>> workers;
    PageCallHooks hooks;
    hooks.log_file = [log] { return log; };
    hooks.log_answer_limit = c.limit;
    hooks.start_worker = [&workers](std::function<void()> work) { workers.push_back(work); };
    CallTable table;
    add_page_calls(table, hooks);
    std::string answer;
    table.dispatch("send_log_data", json::array(),
                   Reply(1, [&answer](const std::string& m) { answer = m; }));
    EXPECT_EQ(answer, "") << "the file was read on the main loop";
    ASSERT_EQ(workers.size(), 1u);
    workers[0]();
    EXPECT_EQ(answer, result_message(1, c.text)) << c.limit;
  }
  PageCallHooks hooks;
  hooks.log_file = [&dir] { return (dir.path() / "gone.log").string(); };
  hooks.start_worker = [](std::function<void()> work) { work(); };
  CallTable table;
  add_page_calls(table, hooks);
  std::string answer;
  table.dispatch("send_log_data", json::array(),
                 Reply(1, [&answer](const std::string& m) { answer = m; }));
  EXPECT_TRUE(json::parse(answer).contains("error")) << answer;
}

TEST(ClosedPageReports, EachCloseReportsThePagesStillOpenTwoSecondsLater) {
  std::vector<std::string> open{"index.html", "settings.html"};
  ClosedPageReports reports([&open] { return open; });
  test_support::CapturedStdout out;
  reports.closed(10.0);
  reports.closed(10.5);
  reports.report_due(11.9);
  reports.report_due(12.0);
  open = {"index.html"};
  reports.report_due(12.4);
  reports.report_due(12.6);
  EXPECT_EQ(out.take(),
            "window closed or reloaded,checking for exit criteria in 2 seconds\n"
            "window closed or reloaded,checking for exit criteria in 2 seconds\n"
            "pages still open: [index.html, settings.html]\n"
            "pages still open: [index.html]\n");
}

}  // namespace
}  // namespace halvane
