// The process-wide settings from config.cfg, section Section1.
//
// Loaded once at start-up. Keys with a default take it silently when missing or unparsable;
// the five required keys (tone_offset, mp3_bitrate, input_device_index, output_device_index,
// audio_threshold) end the load with a SettingsError naming the key and the file. tone_offset is
// a factor (the detector reports measured x (1 + tone_offset)); a value outside
// -kToneOffsetLimit..kToneOffsetLimit is never a real calibration, so the load prints why and
// detects with 0 instead (the file keeps the value until the next write); an mp3_bitrate that
// is not a bit rate the recordings can be coded at is treated the same way (a line, then
// kDefaultMp3Bitrate until it is corrected). Passwords are
// stored as Base64 and held decoded. write_config parses the file afresh, sets the written keys
// (keeping each in its place, appending new ones in write order), carries everything else over,
// and replaces the file atomically with owner-only permissions; writes never overlap.
//
// The values are shared by every thread: readers take a snapshot (current_settings()), writers
// publish a whole new snapshot, so no reader ever sees a half-changed value.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace halvane {

struct Settings {
  std::string vantry_api_key;
  std::string email_user;
  std::string email_from;
  std::string email_pwd;  // decoded
  std::string email_server;
  long long email_port = 587;
  std::string email_security = "STARTTLS";
  std::string upload_ftp_server;
  long long upload_ftp_port = 21;
  std::string upload_ftp_username;
  std::string upload_ftp_password;  // decoded
  std::string upload_ftp_remote_path;
  std::string upload_file_prefix;
  double tone_offset = 0;
  std::string mp3_bitrate;
  long long bcc = 0;
  long long copy_from_email = 0;
  std::string email_priority = "3";
  double update_interval = 60;
  std::string audio_channel = "mono";
  long long email_authentication = 1;
  long long keep_wav = 0;
  // Hours a delivery whose first attempts failed is retried by the outbox; 0: not retried.
  double delivery_retry_hours = 24;
  long long start_headless = 0;
  long long allow_remote_access = 0;
  // 1: alert_command and post_email_command of tone sets from a remote tone file or the
  // responder service run; otherwise only those of a local tones.cfg do.
  long long allow_remote_commands = 0;
  long long gui_remote_access_port = 8080;
  std::string instance_id;  // "none" in the file reads as empty
  std::string email_send_sequential = "none";
  long long input_device_index = 0;
  long long output_device_index = 0;
  long long audio_threshold = 0;
  std::string gui_password;       // decoded; remote pages log in with it ("" refuses them)
  long long gui_login_local = 0;  // 1: pages on this machine log in too (with a gui_password)
  // Notification channels. Each may hold credentials (tokens in URLs, a password, the signing
  // key): none of them is logged or shown on the pages.
  std::string notify_urls;     // Apprise URLs, comma-separated, for every page
  std::string webhook_url;     // JSON POSTs of each page's events
  std::string webhook_secret;  // HMAC-SHA256 key of X-Halvane-Signature
  std::string mqtt_url;        // mqtt[s]://user:password@host:port/prefix (read at start)
  // Health notices: where they go (a comma-separated e-mail list; Apprise URLs, comma
  // separated) and when they are due.
  std::string health_emails;
  std::string health_notify_urls;
  double audio_down_alert_seconds = 60;
  double silence_alert_hours = 24;  // 0: off
  double disk_low_mb = 500;         // 0: off
};

// The widest tone_offset taken: a receiver or sound card reads off by a fraction of a percent.
inline constexpr double kToneOffsetLimit = 0.2;

// Empty when `value` can be the tone_offset, else why it is refused (the value, the range and
// what the setting means).
std::string tone_offset_problem(double value);

// The MP3 bit rate used when config.cfg holds one that cannot be used.
inline constexpr char kDefaultMp3Bitrate[] = "32k";

// The bit rate in kbit/s that an mp3_bitrate text names, in any of the forms ffmpeg reads:
// "32k" (or "32K"), "32000" (bit/s) and "32" all give 32. Surrounding blanks are ignored.
// nullopt for any other text (a decimal, a unit other than k, a sign, a word, "").
std::optional<int> parse_mp3_bitrate(const std::string& text);

// Empty when `text` can be the mp3_bitrate, else why it is refused (the value, the forms taken
// and the rates MP3 has at the recordings' 11025 Hz: 8 to 64 kbit/s in steps of 8). The
// settings page and the start-up load both check with it.
std::string mp3_bitrate_problem(const std::string& text);

// The squelch level (audio_threshold) that the pages may set: a block louder than it is heard.
inline constexpr long long kLowestSquelch = 1;
inline constexpr long long kHighestSquelch = 32767;

// Why `text` cannot be the value of `key` in Section1, as a short reason for the operator ("" when
// it can be). Every value a page saves passes through it: ports are whole numbers from 1 to
// 65535, yes/no keys 0 or 1, the priority 1 to 5, the squelch kLowestSquelch..kHighestSquelch,
// choices one of their words (empty allowed), numbers must read as numbers, tone_offset as
// tone_offset_problem says, and no text may hold a '%' that is not
// written "%%" (the file could not be written, or not read back).
// Passwords arrive as Base64 and keys of no rule are only checked for the '%'.
std::string setting_problem(const std::string& key, const std::string& text);

class SettingsError : public std::runtime_error {
 public:
  SettingsError(const std::string& key, const std::string& file, const std::string& why);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// Reads the settings file. Throws SettingsError on a missing or unparsable required key, and
// IniError when the file cannot be read or parsed; the trace of either is printed before the
// throw.
Settings load_settings(const std::string& path = "config.cfg");

// Told of every successful write_config with the values written (the tray's text). It runs
// while the write is still serialised, so it must not call write_config itself.
using SettingsWritten = std::function<void(const Settings&)>;

// Writes the values into the file as described above, then tells `written`. Throws (IniError,
// SettingsError or std::system_error) and leaves the file unchanged when the file has no
// Section1, a value holds a lone '%', or the write fails; `written` is not told then, and a
// `written` that throws does not make the write a failure (its trace is printed).
void write_config(const Settings& settings, const std::string& path = "config.cfg",
                  const SettingsWritten& written = {});

// config.cfg as one part of the program writes it: where it is and who is told of each write.
struct ConfigFile {
  std::string path = "config.cfg";
  SettingsWritten written;
  void write(const Settings& settings) const { write_config(settings, path, written); }
};

// Base64 of the UTF-8 bytes, and the lenient decoding of stored passwords (characters outside
// the alphabet skipped; invalid Base64 or non-UTF-8 bytes give the empty text).
std::string encode_password(const std::string& password);
std::string decode_password(const std::string& stored);

// Whole-number and decimal parsing as the settings and tone files use them (an optional sign
// and digits; a decimal number). nullopt-like failure is reported by returning false.
bool parse_whole(const std::string& text, long long& out);
bool parse_decimal(const std::string& text, double& out);

// The shortest update_interval in minutes: the tone reload and housekeeping run at most this
// often, whatever config.cfg, the pages or the responder service say.
constexpr double kLowestUpdateInterval = 0.1;

// `minutes`, or kLowestUpdateInterval with a console line naming `source` when it is below that
// (0, negative or not a number).
double floored_update_interval(double minutes, const std::string& source);

// The process-wide values.
std::shared_ptr<const Settings> current_settings();
void publish_settings(Settings settings);
// Copies the current values, applies `change` and publishes the result; serialised.
void update_settings(const std::function<void(Settings&)>& change);

}  // namespace halvane
