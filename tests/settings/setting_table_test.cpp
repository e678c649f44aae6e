// The settings table against what reads and writes config.cfg, and against the README.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "settings/settings.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

using test_support::read_text;
using test_support::ScratchDir;
using test_support::write_text;

// Every key set away from its default, so that each is written.
Settings every_key_set() {
  Settings s;
  s.vantry_api_key = "key-123";
  s.email_user = "station@example.org";
  s.email_from = "Station 5 <station@example.org>";
  s.email_pwd = "p\xc3\xa4ss";
  s.email_server = "smtp.example.org";
  s.email_port = 465;
  s.email_security = "SSL";
  s.upload_ftp_server = "ftp.example.org";
  s.upload_ftp_port = 2121;
  s.upload_ftp_username = "uploader";
  s.upload_ftp_password = "ftp secret";
  s.upload_ftp_remote_path = "/pages";
  s.upload_file_prefix = "st5_";
  s.tone_offset = -0.013;
  s.mp3_bitrate = "24k";
  s.bcc = 1;
  s.copy_from_email = 1;
  s.email_priority = "1";
  s.update_interval = 0.5;
  s.audio_channel = "left";
  s.email_authentication = 0;
  s.keep_wav = 1;
  s.delivery_retry_hours = 6;
  s.start_headless = 1;
  s.allow_remote_access = 1;
  s.allow_remote_commands = 1;
  s.gui_remote_access_port = 8443;
  s.instance_id = "Station 5";
  s.email_send_sequential = "all";
  s.input_device_index = 3;
  s.output_device_index = 4;
  s.audio_threshold = 12;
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
