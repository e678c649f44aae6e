// A Settings with the Section1 keys every station has set away from their defaults, for the
// settings tests that write and read config.cfg.
#pragma once

#include "settings/settings.h"

namespace halvane {

inline Settings sample_settings() {
  Settings s;
  s.vantry_api_key = "key-123";
  s.email_user = "station@example.org";
  s.email_from = "Station 5 <station@example.org>";
  s.email_pwd = "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac";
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
  s.start_headless = 1;
  s.allow_remote_access = 1;
  s.allow_remote_commands = 1;
  s.gui_remote_access_port = 8443;
  s.instance_id = "Station 5";
  s.email_send_sequential = "Verizon";
  s.input_device_index = 3;
  s.output_device_index = 4;
  s.audio_threshold = 12;
  return s;
}

}  // namespace halvane
