// The config.cfg key table and the file form of its values.
#include "settings/setting_table.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"

namespace halvane {
namespace {

using S = Settings;
using Form = SettingKey::Form;
using Check = SettingKey::Check;
using Page = SettingKey::Page;
using Written = SettingKey::Written;

// The yes/no keys and the ports share their checks.
constexpr long long kPortLowest = 1;
constexpr long long kPortHighest = 65535;
constexpr const char* kPort = "a port";
constexpr const char* kYesNo = "a yes/no setting";

void raise_alert_seconds(Settings& s) {
  s.audio_down_alert_seconds = std::max(1.0, s.audio_down_alert_seconds);
}
void clamp_silence_hours(Settings& s) {
  s.silence_alert_hours = std::max(0.0, s.silence_alert_hours);
}
void clamp_disk_low(Settings& s) { s.disk_low_mb = std::max(0.0, s.disk_low_mb); }

std::vector<SettingKey> build_table() {
  return {
      {.key = "audio_threshold",
       .member = &S::audio_threshold,
       .form = Form::rounded,
       .fallback = nullptr,
       .required_order = 5,
       .page = Page::unread,
       .check = Check::range,
       .lowest = kLowestSquelch,
       .highest = kHighestSquelch,
       .what = "the squelch level"},
      {.key = "input_device_index",
       .member = &S::input_device_index,
       .form = Form::whole,
       .fallback = nullptr,
       .required_order = 3,
       .page = Page::unread},
      {.key = "output_device_index",
       .member = &S::output_device_index,
       .form = Form::whole,
       .fallback = nullptr,
       .required_order = 4,
       .page = Page::unread},
      {.key = "vantry_api_key",
       .member = &S::vantry_api_key,
       .secret = true,
       .help = "With a key, the tone sets come from the responder service. Leave empty to keep the "
               "stored key; none removes it."},
      {.key = "email_user", .member = &S::email_user, .help = "Account name on the mail server."},
      {.key = "email_from",
       .member = &S::email_from,
       .fallback_note = "the value of `email_user`",
       .help = "Sender address of the pages' e-mails.",
       .loaded =
           [](Settings& s, bool present, const std::string&) {
             if (!present) s.email_from = s.email_user;
           }},
      {.key = "email_pwd",
       .member = &S::email_pwd,
       .form = Form::password,
       .secret = true,
       .check = Check::none,
       .help = "Leave empty to keep the stored password."},
      {.key = "email_server",
       .member = &S::email_server,
       .help = "Host name of the outgoing mail server."},
      {.key = "email_port",
       .member = &S::email_port,
       .form = Form::whole,
       .fallback = "587",
       .check = Check::range,
       .lowest = kPortLowest,
       .highest = kPortHighest,
       .what = kPort,
       .help = "1 to 65535: 587 for STARTTLS, 465 for SSL, 25 without encryption."},
      {.key = "email_security",
       .member = &S::email_security,
       .fallback = "STARTTLS",
       .fallback_note = "from the port: `465` → `SSL`, `25` → `none`, any other → `STARTTLS`",
       .check = Check::choice,
       .choices = {"STARTTLS", "SSL", "none"},
       .help = "How the connection to the mail server is protected.",
       .loaded =
           [](Settings& s, bool present, const std::string&) {
             if (present) return;
             s.email_security = s.email_port == 465  ? "SSL"
                                : s.email_port == 25 ? "none"
                                                     : "STARTTLS";
           }},
      {.key = "email_authentication",
       .member = &S::email_authentication,
       .form = Form::whole,
       .fallback = "1",
       .check = Check::range,
       .lowest = 0,
       .highest = 1,
       .what = kYesNo,
       .help = "On: log in with the user and password below. Off: send without logging in."},
      {.key = "tone_offset",
       .member = &S::tone_offset,
       .form = Form::decimal,
       .fallback = nullptr,
       .required_order = 1,
       .check = Check::tone_offset,
       .help = "Calibration factor, not Hz: every detected frequency is multiplied by 1 + "
               "tone_offset. 0 for none; between -0.2 and 0.2 (a sound card reads off by a "
               "fraction of a percent, for example -0.0099). The Tone check page works it out.",
       .loaded =
           [](Settings& s, bool, const std::string& path) {
             if (const std::string problem = tone_offset_problem(s.tone_offset); !problem.empty()) {
               say(path + ": " + problem + "; detecting with tone_offset 0 until it is corrected");
               s.tone_offset = 0;
             }
           }},
      {.key = "email_priority",
       .member = &S::email_priority,
       .fallback = "3",
       .check = Check::range,
       .lowest = 1,
       .highest = 5,
       .what = "the priority",
       .help = "X-Priority of the e-mails: 1 highest, 3 normal, 5 lowest."},
      {.key = "mp3_bitrate",
       .member = &S::mp3_bitrate,
       .fallback = nullptr,
       .required_order = 2,
       .check = Check::mp3_bitrate,
       .help = "Bit rate of the MP3 recordings (for example 32k).",
       .loaded =
           [](Settings& s, bool, const std::string& path) {
             if (const std::string problem = mp3_bitrate_problem(s.mp3_bitrate); !problem.empty()) {
               say(path + ": " + problem + "; encoding MP3 at " + kDefaultMp3Bitrate +
                   " until it is corrected");
               s.mp3_bitrate = kDefaultMp3Bitrate;
             }
           }},
      {.key = "bcc",
       .member = &S::bcc,
       .form = Form::whole,
       .fallback = "0",
       .check = Check::range,
       .lowest = 0,
       .highest = 1,
       .what = kYesNo,
       .help = "On: recipients are hidden from each other."},
      {.key = "copy_from_email",
       .member = &S::copy_from_email,
       .form = Form::whole,
       .fallback = "0",
       .check = Check::range,
       .lowest = 0,
       .highest = 1,
       .what = kYesNo,
       .help = "Only with BCC on: the e-mail is addressed to the from address, which gets a copy. "
               "With BCC off no copy goes out."},
      {.key = "update_interval",
       .member = &S::update_interval,
       .form = Form::decimal,
       .fallback = "60",
       .check = Check::number,
       .help = "How often the tone sets are reloaded and old files cleaned up; at least 0.1.",
       .loaded =
           [](Settings& s, bool, const std::string& path) {
             s.update_interval = floored_update_interval(s.update_interval, path);
           },
       .from_page =
           [](Settings& s) {
             s.update_interval = floored_update_interval(s.update_interval, "the settings page");
           }},
      {.key = "keep_wav",
       .member = &S::keep_wav,
       .form = Form::whole,
       .fallback = "0",
       .page = Page::unread,
       .written = Written::never},
      {.key = "delivery_retry_hours",
       .member = &S::delivery_retry_hours,
       .form = Form::decimal,
       .fallback = "24",
       .page = Page::unread,
       .written = Written::never,
       .check = Check::number,
       .loaded =
           [](Settings& s, bool, const std::string& path) {
             if (!(s.delivery_retry_hours >= 0) || s.delivery_retry_hours > 24 * 30) {
               say(path +
                   ": delivery_retry_hours must be between 0 and 720; retrying for 24 hours");
               s.delivery_retry_hours = 24;
             }
           }},
      {.key = "audio_channel",
       .member = &S::audio_channel,
       .fallback = "mono",
       .check = Check::choice,
       .choices = {"mono", "left", "right"},
       .help = "Which channel of the input carries the radio."},
      {.key = "start_headless",
       .member = &S::start_headless,
       .form = Form::whole,
       .fallback = "0",
       .check = Check::range,
       .lowest = 0,
       .highest = 1,
       .what = kYesNo,
       .help = "On: no browser window opens at start."},
      {.key = "allow_remote_access",
       .member = &S::allow_remote_access,
       .form = Form::whole,
       .fallback = "0",
       .check = Check::range,
       .lowest = 0,
       .highest = 1,
       .what = kYesNo,
       .help = "On: the pages are served to the network too (next start). Other computers must log "
               "in with the GUI password."},
      // Newer than the keys above: a document from an older page lacks it.
      {.key = "allow_remote_commands",
       .member = &S::allow_remote_commands,
       .form = Form::whole,
       .fallback = "0",
       .page = Page::when_present,
       .check = Check::range,
       .lowest = 0,
       .highest = 1,
       .what = kYesNo,
       .help = "On: alert and post-e-mail commands of tone sets from the responder service or a "
               "remote tone file run too. Off: only those of a local tones.cfg run."},
      {.key = "gui_remote_access_port",
       .member = &S::gui_remote_access_port,
       .form = Form::whole,
       .fallback = "8080",
       .check = Check::range,
       .lowest = kPortLowest,
       .highest = kPortHighest,
       .what = kPort,
       .help = "1 to 65535: port of these pages (next start)."},
      // "verizon" is what older pages saved; the load reads it as "Verizon".
      {.key = "email_send_sequential",
       .member = &S::email_send_sequential,
       .fallback = "none",
       .check = Check::choice,
       .choices = {"none", "all", "Verizon"},
       .also_accepted = {"verizon"},
       .help = "none: one e-mail for all. all: every address gets its own. Verizon: the carrier's "
               "text-message gateway addresses get their own, the rest one together.",
       .loaded =
           [](Settings& s, bool, const std::string&) {
             if (s.email_send_sequential == "verizon") s.email_send_sequential = "Verizon";
           }},
      {.key = "upload_ftp_server",
       .member = &S::upload_ftp_server,
       .help = "FTP or SFTP server for the MP3 recordings; empty for no upload."},
      {.key = "upload_ftp_port",
       .member = &S::upload_ftp_port,
       .form = Form::whole,
       .fallback = "21",
       .check = Check::range,
       .lowest = kPortLowest,
       .highest = kPortHighest,
       .what = kPort,
       .help = "1 to 65535: 21 uploads by FTP, any other port by SFTP."},
      {.key = "upload_ftp_username",
       .member = &S::upload_ftp_username,
       .help = "Login name on the upload server."},
      {.key = "upload_ftp_password",
       .member = &S::upload_ftp_password,
       .form = Form::password,
       .secret = true,
       .check = Check::none,
       .help = "Leave empty to keep the stored password."},
      {.key = "upload_ftp_remote_path",
       .member = &S::upload_ftp_remote_path,
       .help = "Folder on the server; empty for the login folder."},
      {.key = "upload_file_prefix",
       .member = &S::upload_file_prefix,
       .help =
           "Kept in the settings file only: no upload uses it, the files keep their own names."},
      {.key = "instance_id",
       .member = &S::instance_id,
       .empty_word = "none",
       .help = "Name of this station, shown on the pages and the tray. \"none\" for no name."},
      // Health notices: written once they differ from their defaults or the file has them, so
      // a file without them stays as it was; newer on the page, read when present.
      {.key = "health_emails",
       .member = &S::health_emails,
       .page = Page::when_present,
       .written = Written::once_set},
      {.key = "health_notify_urls",
       .member = &S::health_notify_urls,
       .page = Page::when_present,
       .written = Written::once_set},
      {.key = "audio_down_alert_seconds",
       .member = &S::audio_down_alert_seconds,
       .form = Form::decimal,
       .fallback = "60",
       .page = Page::when_present,
       .written = Written::once_set,
       .check = Check::number,
       .loaded = [](Settings& s, bool, const std::string&) { raise_alert_seconds(s); },
       .from_page = raise_alert_seconds},
      {.key = "silence_alert_hours",
       .member = &S::silence_alert_hours,
       .form = Form::decimal,
       .fallback = "24",
       .page = Page::when_present,
       .written = Written::once_set,
       .check = Check::number,
       .loaded = [](Settings& s, bool, const std::string&) { clamp_silence_hours(s); },
       .from_page = clamp_silence_hours},
      {.key = "disk_low_mb",
       .member = &S::disk_low_mb,
       .form = Form::decimal,
       .fallback = "500",
       .page = Page::when_present,
       .written = Written::once_set,
       .check = Check::number,
       .loaded = [](Settings& s, bool, const std::string&) { clamp_disk_low(s); },
       .from_page = clamp_disk_low},
      // Written only once one is set, so a file without remote access stays as it was.
      {.key = "gui_password",
       .member = &S::gui_password,
       .form = Form::password,
       .secret = true,
       .page = Page::when_present,
       .written = Written::once_set,
       .check = Check::none,
       .help =
           "Password for pages opened from other computers. Leave empty to keep the stored one."},
      {.key = "gui_login_local",
       .member = &S::gui_login_local,
       .form = Form::whole,
       .fallback = "0",
       .page = Page::unread,
       .written = Written::never},
      // The notification channels hold credentials: secret, and written only once set.
      {.key = "notify_urls",
       .member = &S::notify_urls,
       .secret = true,
       .page = Page::when_present,
       .written = Written::once_set,
       .help = "Apprise URLs, comma-separated, that every page goes to (a tone set can add its "
               "own): for example ntfy://ntfy.sh/station-7, pover://user@token, "
               "tgram://bottoken/chatid. Each gets \"<description> page\" with the page's text at "
               "detection, and again with the MP3 once it is made. Needs the apprise program. "
               "Leave empty to keep the stored list; none removes it."},
      {.key = "webhook_url",
       .member = &S::webhook_url,
       .secret = true,
       .page = Page::when_present,
       .written = Written::once_set,
       .help = "https:// address that gets a JSON POST at each page's detection, a multipart POST "
               "with the MP3 once it is recorded and one when its delivery is done. Leave empty to "
               "keep the stored address; none removes it."},
      {.key = "webhook_secret",
       .member = &S::webhook_secret,
       .secret = true,
       .page = Page::when_present,
       .written = Written::once_set,
       .help = "Key of the X-Halvane-Signature header (sha256=HMAC-SHA256 of the body), so the "
               "receiver can check the POST came from this station. Leave empty to keep the stored "
               "key; none removes it."},
      {.key = "mqtt_url",
       .member = &S::mqtt_url,
       .secret = true,
       .page = Page::when_present,
       .written = Written::once_set,
       .help = "mqtt://user:password@host:1883/prefix or mqtts:// for TLS (prefix halvane when "
               "left out). Pages go to <prefix>/<instance>/page; Home Assistant finds a sensor per "
               "tone set and one for the station's health. Takes effect at the next start. Leave "
               "empty to keep the stored address; none removes it."},
  };
}

}  // namespace

const std::vector<SettingKey>& setting_keys() {
  static const std::vector<SettingKey> table = build_table();
  return table;
}

const SettingKey* find_setting_key(const std::string& key) {
  for (const SettingKey& entry : setting_keys()) {
    if (key == entry.key) return &entry;
  }
  return nullptr;
}

std::string setting_file_text(const SettingKey& entry, const Settings& settings) {
  return std::visit(
      [&](auto member) -> std::string {
        const auto& value = settings.*member;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (entry.form == SettingKey::Form::password) return encode_password(value);
          if (entry.empty_word != nullptr && value.empty()) return entry.empty_word;
          return value;
        } else if constexpr (std::is_same_v<T, long long>) {
          return std::to_string(value);
        } else {
          return format_decimal(value);
        }
      },
      entry.member);
}

}  // namespace halvane
