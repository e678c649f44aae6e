// The settings table against what reads and writes config.cfg, and against the README.
#include "settings/setting_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>

#include "settings/settings.h"
#include "support/readme_table.h"
#include "support/sample_settings.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

using test_support::read_text;
using test_support::ScratchDir;
using test_support::source_file;
using test_support::write_text;

// The groups of `pattern` (0 the whole line) in each line of the source file `name` it matches.
std::vector<std::vector<std::string>> matching_lines(const std::string& name, const char* pattern) {
  const std::regex regex(pattern);
  std::vector<std::vector<std::string>> found;
  std::istringstream in(source_file(name));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, regex)) found.emplace_back(m.begin(), m.end());
  }
  return found;
}

std::string readme_kind(const SettingKey& entry) {
  return std::visit(
      [&entry](auto member) -> std::string {
        using T = std::decay_t<decltype(Settings{}.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return "text";
        } else if constexpr (std::is_same_v<T, long long>) {
          return entry.form == SettingKey::Form::rounded ? "decimal" : "whole";
        } else {
          return "decimal";
        }
      },
      entry.member);
}

std::string readme_default(const SettingKey& entry) {
  if (entry.fallback == nullptr) return "**required**";
  if (entry.fallback_note != nullptr) return entry.fallback_note;
  if (std::string(entry.fallback).empty()) return "empty";
  return std::string("`") + entry.fallback + "`";
}

// The README's config.cfg table names every key the program reads, with its kind and default.
TEST(SettingKeys, MatchTheReadme) {
  test_support::expect_readme_matches("### `config.cfg`", setting_keys(), readme_kind,
                                      readme_default);
}

// A missing key takes the same value as an untouched Settings holds, so the write's "differs
// from its default" and the load's fallback agree.
TEST(SettingKeys, FallbacksAreTheDefaultValues) {
  ScratchDir dir{"halvane-table"};
  const std::string path = dir.file("config.cfg");
  write_text(path,
             "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\ninput_device_index = 0\n"
             "output_device_index = 0\naudio_threshold = 0\n");
  const Settings loaded = load_settings(path);
  const Settings defaults;
  for (const SettingKey& entry : setting_keys()) {
    if (entry.fallback == nullptr || entry.fallback_note != nullptr) continue;
    EXPECT_EQ(setting_file_text(entry, loaded), setting_file_text(entry, defaults)) << entry.key;
  }
}

// The settings page's field list (GROUPS in gui/editConfig.html: key, label, kind, default,
// help) against the table: every key the page must send is a field, every field is a key the
// page's document is read for, the field's kind fits the key's check and the help is the
// table's.
TEST(SettingKeys, MatchTheSettingsPage) {
  std::set<std::string> fields;
  for (const std::vector<std::string>& m : matching_lines(
           "gui/editConfig.html",
           R"re(^\s*\["(\w+)", "[^"]*", (\[[^\]]*\]|"\w+"), "[^"]*", "(.*)"\],?\s*$)re")) {
    const std::string key = m[1];
    SCOPED_TRACE(key);
    fields.insert(key);
    const SettingKey* entry = find_setting_key(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->page, SettingKey::Page::unread);
    // The page writes a quotation mark inside its help as \".
    EXPECT_EQ(std::regex_replace(m[3], std::regex(R"(\\")"), "\""), entry->help);
    const std::string kind = m[2];
    using Check = SettingKey::Check;
    if (kind[0] == '[') {
      if (entry->check == Check::choice) {
        std::string words;
        for (const std::string& w : entry->choices)
          words += (words.empty() ? "" : ", ") + ("\"" + w + "\"");
        EXPECT_EQ(kind, "[" + words + "]");
      } else {
        EXPECT_EQ(entry->check, Check::range);  // the priority: a list of its numbers
      }
    } else if (kind == "\"switch\"") {
      EXPECT_EQ(entry->check, Check::range);
      EXPECT_EQ(entry->highest - entry->lowest, 1);
    } else if (kind == "\"int\"") {
      EXPECT_EQ(entry->check, Check::range);
    } else if (kind == "\"num\"") {
      EXPECT_TRUE(entry->check == Check::number || entry->check == Check::tone_offset);
    } else if (kind == "\"password\"") {
      EXPECT_EQ(entry->form, SettingKey::Form::password);
    } else if (kind == "\"secret\"") {
      EXPECT_TRUE(entry->secret);
      EXPECT_EQ(entry->form, SettingKey::Form::text);
    } else {
      EXPECT_EQ(kind, "\"text\"");
      EXPECT_FALSE(entry->secret);
    }
  }
  EXPECT_GT(fields.size(), 20u);
  for (const SettingKey& entry : setting_keys()) {
    if (entry.page == SettingKey::Page::always) {
      EXPECT_TRUE(fields.count(entry.key)) << entry.key;
    }
  }
}

// Every key set away from its default, so that each is written.
Settings every_key_set() {
  Settings s = sample_settings();
  s.email_pwd = "p\xc3\xa4ss";
  s.email_send_sequential = "all";
  s.keep_wav = 1;
  s.delivery_retry_hours = 6;
  s.gui_password = "gui";
  s.gui_login_local = 1;
  s.notify_urls = "ntfy://ntfy.sh/e7";
  s.webhook_url = "https://hook.example.org/x";
  s.webhook_secret = "hm@c";
  s.mqtt_url = "mqtt://broker/county";
  s.health_emails = "chief@example.org";
  s.health_notify_urls = "ntfy://ntfy.sh/health";
  s.audio_down_alert_seconds = 30;
  s.silence_alert_hours = 0;
  s.disk_low_mb = 250.5;
  return s;
}

// The written file, byte for byte: keys the file has keep their place, the rest follow in write
// order; keys that are only read (keep_wav, gui_login_local, delivery_retry_hours) are never
// added, and the optional ones only once they differ from their defaults.
TEST(SettingsWrite, ExactFileText) {
  ScratchDir dir{"halvane-table"};
  const std::string path = dir.file("config.cfg");
  struct Case {
    const char* name;
    Settings settings;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"EveryKey", every_key_set(),
       "[Section1]\n"
       "mqtt_url = old\n"
       "mp3_bitrate = 32k\n"
       "own_key = kept %% here\n"
       "tone_offset = 0\n"
       "input_device_index = 1\n"
       "output_device_index = 2\n"
       "audio_threshold = 10\n"
       "\n"
       "[Other]\n"
       "x = 1\n",
       "[Section1]\n"
       "mqtt_url = mqtt://broker/county\n"
       "mp3_bitrate = 24k\n"
       "own_key = kept %% here\n"
       "tone_offset = -0.013\n"
       "input_device_index = 3\n"
       "output_device_index = 4\n"
       "audio_threshold = 12\n"
       "vantry_api_key = key-123\n"
       "email_user = station@example.org\n"
       "email_from = Station 5 <station@example.org>\n"
       "email_pwd = cMOkc3M=\n"
       "email_server = smtp.example.org\n"
       "email_port = 465\n"
       "email_security = SSL\n"
       "email_authentication = 0\n"
       "email_priority = 1\n"
       "bcc = 1\n"
       "copy_from_email = 1\n"
       "update_interval = 0.5\n"
       "audio_channel = left\n"
       "start_headless = 1\n"
       "allow_remote_access = 1\n"
       "allow_remote_commands = 1\n"
       "gui_remote_access_port = 8443\n"
       "email_send_sequential = all\n"
       "upload_ftp_server = ftp.example.org\n"
       "upload_ftp_port = 2121\n"
       "upload_ftp_username = uploader\n"
       "upload_ftp_password = ZnRwIHNlY3JldA==\n"
       "upload_ftp_remote_path = /pages\n"
       "upload_file_prefix = st5_\n"
       "instance_id = Station 5\n"
       "health_emails = chief@example.org\n"
       "health_notify_urls = ntfy://ntfy.sh/health\n"
       "audio_down_alert_seconds = 30.0\n"
       "silence_alert_hours = 0.0\n"
       "disk_low_mb = 250.5\n"
       "gui_password = Z3Vp\n"
       "notify_urls = ntfy://ntfy.sh/e7\n"
       "webhook_url = https://hook.example.org/x\n"
       "webhook_secret = hm@c\n"
       "\n"
       "[Other]\n"
       "x = 1\n"
       "\n"},
      {"DefaultsLeaveTheOptionalKeysOut", Settings{},
       "[Section1]\n"
       "tone_offset = 0\n"
       "silence_alert_hours = 24\n",
       "[Section1]\n"
       "tone_offset = 0.0\n"
       "silence_alert_hours = 24.0\n"
       "audio_threshold = 0\n"
       "input_device_index = 0\n"
       "output_device_index = 0\n"
       "vantry_api_key = \n"
       "email_user = \n"
       "email_from = \n"
       "email_pwd = \n"
       "email_server = \n"
       "email_port = 587\n"
       "email_security = STARTTLS\n"
       "email_authentication = 1\n"
       "email_priority = 3\n"
       "mp3_bitrate = \n"
       "bcc = 0\n"
       "copy_from_email = 0\n"
       "update_interval = 60.0\n"
       "audio_channel = mono\n"
       "start_headless = 0\n"
       "allow_remote_access = 0\n"
       "allow_remote_commands = 0\n"
       "gui_remote_access_port = 8080\n"
       "email_send_sequential = none\n"
       "upload_ftp_server = \n"
       "upload_ftp_port = 21\n"
       "upload_ftp_username = \n"
       "upload_ftp_password = \n"
       "upload_ftp_remote_path = \n"
       "upload_file_prefix = \n"
       "instance_id = none\n"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.before);
    write_config(c.settings, path);
    EXPECT_EQ(read_text(path), c.after);
  }
}

}  // namespace
}  // namespace halvane
