// Loading and writing config.cfg, the password encoding, and the process-wide settings store.
#include "settings/settings.h"

#include <locale.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"
#include "settings/ini.h"

namespace halvane {
namespace {

constexpr const char* kSection = "Section1";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks that bytes form well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool valid_utf8(const std::string& bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Reads config.cfg's Section1 (with DEFAULT as fallback, values interpolated). A missing
// section, a missing key and a value that cannot be interpolated all read as absent.
class Reader {
 public:
  explicit Reader(const IniDocument& doc) : doc_(doc), has_section_(doc.has_section(kSection)) {}

  std::optional<std::string> text(const char* key) const {
    if (!has_section_) return std::nullopt;
    try {
      return doc_.get(kSection, key);
    } catch (const IniError&) {
      return std::nullopt;
    }
  }

  std::optional<long long> whole(const char* key) const {
    long long value = 0;
    const std::optional<std::string> t = text(key);
    if (t && parse_whole(*t, value)) return value;
    return std::nullopt;
  }

  std::optional<double> decimal(const char* key) const {
    double value = 0;
    const std::optional<std::string> t = text(key);
    if (t && parse_decimal(*t, value)) return value;
    return std::nullopt;
  }

 private:
  const IniDocument& doc_;
  bool has_section_;
};

// The guarded state of the process-wide values.
struct Store {
  std::mutex lock;
  std::shared_ptr<const Settings> current = std::make_shared<const Settings>();
  std::mutex update_lock;  // serialises update_settings
  std::mutex hook_lock;
  std::function<void(const Settings&)> written_hook;
};

Store& store() {
  static Store instance;
  return instance;
}

// One write of config.cfg at a time, across every caller in the process.
std::mutex& write_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

SettingsError::SettingsError(const std::string& key, const std::string& file,
                             const std::string& why)
    : std::runtime_error(file + ": " + why), key_(key) {}

bool parse_whole(const std::string& text, long long& out) {
  std::size_t start = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) start = 1;
  if (start == text.size()) return false;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
  }
  // from_chars takes no '+'; a '-' it handles itself.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  long long value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc{} || ptr != last) return false;
  out = value;
  return true;
}

bool parse_decimal(const std::string& text, double& out) {
  // The accepted forms: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits], and
  // [sign] inf | infinity | nan in any case. Hexadecimal forms are refused.
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  const std::string word = ini_lower(text.substr(i));
  if (word == "inf" || word == "infinity" || word == "nan") {
    const bool negative = text[0] == '-';
    if (word == "nan") {
      out = negative ? -std::nan("") : std::nan("");
    } else {
      out = negative ? -HUGE_VAL : HUGE_VAL;
    }
    return true;
  }
  std::size_t int_digits = 0;
  while (i < n && is_digit(text[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != n) return false;
  // The text is a plain decimal now; strtod in the C locale reads it, overflow giving an
  // infinity and underflow zero as float() does.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return false;
  char* end = nullptr;
  const double value = ::strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + n) return false;
  out = value;
  return true;
}

std::string encode_password(const std::string& password) {
  if (password.empty()) return {};
  std::string out(4 * ((password.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(password.data()),
                                  static_cast<int>(password.size()));
  out.resize(len > 0 ? static_cast<std::size_t>(len) : 0);
  return out;
}

std::string decode_password(const std::string& stored) {
  std::string clean;
  clean.reserve(stored.size());
  for (const char c : stored) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '+' || c == '/' ||
        c == '=') {
      clean += c;
    }
  }
  if (clean.empty() || clean.size() % 4 != 0) return {};
  // Padding: at most two '=' and only at the very end.
  const std::size_t first_pad = clean.find('=');
  std::size_t pad = 0;
  if (first_pad != std::string::npos) {
    pad = clean.size() - first_pad;
    if (pad > 2 || clean.find_first_not_of('=', first_pad) != std::string::npos) return {};
  }
  std::string out(clean.size() / 4 * 3, '\0');
  const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()),
                                  static_cast<int>(clean.size()));
  if (len < 0 || static_cast<std::size_t>(len) < pad) return {};
  // EVP_DecodeBlock decodes the padding as zero bytes; drop them.
  out.resize(static_cast<std::size_t>(len) - pad);
  if (!valid_utf8(out)) return {};
  return out;
}

double floored_update_interval(double minutes, const std::string& source) {
  if (minutes >= kLowestUpdateInterval) return minutes;
  say("update_interval " + format_decimal(minutes) + " from " + source + " is below " +
      format_decimal(kLowestUpdateInterval) + " minute - raised to " +
      format_decimal(kLowestUpdateInterval));
  return kLowestUpdateInterval;
}

std::string tone_offset_problem(double value) {
  if (value >= -kToneOffsetLimit && value <= kToneOffsetLimit) return {};
  return "tone_offset " + format_decimal(value) + " is outside " +
         format_decimal(-kToneOffsetLimit) + " to " + format_decimal(kToneOffsetLimit) +
         ": it is a factor (reported = measured x (1 + tone_offset)), not a number of Hz";
}

namespace {
std::string without_blanks_around(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}
}  // namespace

std::optional<int> parse_mp3_bitrate(const std::string& text) {
  std::string t = without_blanks_around(text);
  bool kilo = false;
  if (!t.empty() && (t.back() == 'k' || t.back() == 'K')) {
    kilo = true;
    t.pop_back();
  }
  if (t.empty() || t.size() > 9) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const long value = std::stol(t);
  if (kilo) return static_cast<int>(value);
  // A plain number of a thousand or more is in bit/s, as ffmpeg reads it; below that it can
  // only mean kbit/s.
  if (value >= 1000) {
    if (value % 1000 != 0) return std::nullopt;
    return static_cast<int>(value / 1000);
  }
  return static_cast<int>(value);
}

std::string mp3_bitrate_problem(const std::string& text) {
  const std::optional<int> kbps = parse_mp3_bitrate(text);
  if (!kbps) {
    return "mp3_bitrate \"" + text + "\" is not a bit rate: write it as 32k, 32000 or 32 " +
           "(all mean 32 kbit/s)";
  }
  // Recordings are 11025 Hz mono; MP3 at that rate (MPEG 2.5 layer III) has these rates only.
  if (*kbps < 8 || *kbps > 64 || *kbps % 8 != 0) {
    return "mp3_bitrate " + without_blanks_around(text) + " is " + std::to_string(*kbps) +
           " kbit/s: MP3 at the recordings' 11025 Hz is 8 to 64 kbit/s in steps of 8";
  }
  return {};
}

namespace {

struct WholeRule {
  const char* key;
  long long lowest;
  long long highest;
  const char* what;
};

constexpr WholeRule kWholeRules[] = {
    {"email_port", 1, 65535, "a port"},
    {"upload_ftp_port", 1, 65535, "a port"},
    {"gui_remote_access_port", 1, 65535, "a port"},
    {"email_authentication", 0, 1, "a yes/no setting"},
    {"bcc", 0, 1, "a yes/no setting"},
    {"copy_from_email", 0, 1, "a yes/no setting"},
    {"start_headless", 0, 1, "a yes/no setting"},
    {"allow_remote_access", 0, 1, "a yes/no setting"},
    {"allow_remote_commands", 0, 1, "a yes/no setting"},
    {"email_priority", 1, 5, "the priority"},
    {"audio_threshold", kLowestSquelch, kHighestSquelch, "the squelch level"},
};

struct ChoiceRule {
  const char* key;
  std::vector<std::string> words;
};

const std::vector<ChoiceRule>& choice_rules() {
  static const std::vector<ChoiceRule> rules = {
      {"email_security", {"STARTTLS", "SSL", "none"}},
      {"audio_channel", {"mono", "left", "right"}},
      // "verizon" is what older pages saved; start-up reads it as "Verizon".
      {"email_send_sequential", {"none", "all", "Verizon", "verizon"}},
  };
  return rules;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// A '%' that is not half of "%%". (The file would also take "%(name)s", but a reference to a
// key that Section1 lacks leaves the value unreadable at the next start.)
bool holds_single_percent(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 >= text.size() || text[i + 1] != '%') return true;
    ++i;
  }
  return false;
}

}  // namespace

std::string setting_problem(const std::string& key, const std::string& text) {
  for (const WholeRule& rule : kWholeRules) {
    if (key != rule.key) continue;
    long long value = 0;
    if (parse_whole(trimmed(text), value) && value >= rule.lowest && value <= rule.highest) {
      return {};
    }
    const std::string range =
        rule.highest - rule.lowest == 1
            ? std::to_string(rule.lowest) + " or " + std::to_string(rule.highest)
            : "a whole number from " + std::to_string(rule.lowest) + " to " +
                  std::to_string(rule.highest);
    return std::string(rule.what) + " is " + range + ", not \"" + text + "\"";
  }
  for (const ChoiceRule& rule : choice_rules()) {
    if (key != rule.key) continue;
    if (text.empty() || std::find(rule.words.begin(), rule.words.end(), text) != rule.words.end()) {
      return {};
    }
    std::string words;
    for (const std::string& word : rule.words) {
      if (word == "verizon") continue;
      words += (words.empty() ? "" : ", ") + word;
    }
    return "one of " + words + ", not \"" + text + "\"";
  }
  if (key == "mp3_bitrate") return mp3_bitrate_problem(text);
  if (key == "tone_offset" || key == "update_interval" || key == "audio_down_alert_seconds" ||
      key == "silence_alert_hours" || key == "disk_low_mb" || key == "delivery_retry_hours") {
    double value = 0;
    if (!parse_decimal(trimmed(text), value)) return "a number, not \"" + text + "\"";
    return key == "tone_offset" ? tone_offset_problem(value) : std::string();
  }
  if (key == "email_pwd" || key == "upload_ftp_password" || key == "gui_password") return {};
  if (holds_single_percent(text)) {
    return "a lone % cannot be stored in the settings file: write %% for a percent sign";
  }
  return {};
}

Settings load_settings(const std::string& path) {
  IniDocument doc;
  try {
    doc = IniDocument::read_file(path, /*missing_ok=*/true);
  } catch (const IniError& e) {
    print_trace("load_settings", e);
    throw;
  }
  const Reader r(doc);
  Settings s;

  // A required key that is missing or unparsable ends the load.
  auto required = [&path](const char* key, const char* why) {
    SettingsError error(key, path, std::string("required setting '") + key + "' " + why);
    print_trace("load_settings", error);
    return error;
  };
  constexpr const char* kNotANumber = "is missing or not a number";

  s.vantry_api_key = r.text("vantry_api_key").value_or("");
  s.email_user = r.text("email_user").value_or("");
  s.email_from = r.text("email_from").value_or(s.email_user);
  s.email_pwd = decode_password(r.text("email_pwd").value_or(""));
  s.email_server = r.text("email_server").value_or("");
  s.email_port = r.whole("email_port").value_or(587);
  if (const auto security = r.text("email_security")) {
    s.email_security = *security;
  } else if (s.email_port == 465) {
    s.email_security = "SSL";
  } else if (s.email_port == 25) {
    s.email_security = "none";
  } else {
    s.email_security = "STARTTLS";
  }
  s.upload_ftp_server = r.text("upload_ftp_server").value_or("");
  s.upload_ftp_port = r.whole("upload_ftp_port").value_or(21);
  s.upload_ftp_username = r.text("upload_ftp_username").value_or("");
  s.upload_ftp_password = decode_password(r.text("upload_ftp_password").value_or(""));
  s.upload_ftp_remote_path = r.text("upload_ftp_remote_path").value_or("");
  s.upload_file_prefix = r.text("upload_file_prefix").value_or("");
  s.gui_password = decode_password(r.text("gui_password").value_or(""));
  s.gui_login_local = r.whole("gui_login_local").value_or(0);
  s.notify_urls = r.text("notify_urls").value_or("");
  s.webhook_url = r.text("webhook_url").value_or("");
  s.webhook_secret = r.text("webhook_secret").value_or("");
  s.mqtt_url = r.text("mqtt_url").value_or("");

  const auto tone_offset = r.decimal("tone_offset");
  if (!tone_offset) throw required("tone_offset", kNotANumber);
  s.tone_offset = *tone_offset;
  if (const std::string problem = tone_offset_problem(s.tone_offset); !problem.empty()) {
    say(path + ": " + problem + "; detecting with tone_offset 0 until it is corrected");
    s.tone_offset = 0;
  }
  const auto mp3_bitrate = r.text("mp3_bitrate");
  if (!mp3_bitrate) throw required("mp3_bitrate", "is missing or cannot be read");
  s.mp3_bitrate = *mp3_bitrate;
  if (const std::string problem = mp3_bitrate_problem(s.mp3_bitrate); !problem.empty()) {
    say(path + ": " + problem + "; encoding MP3 at " + kDefaultMp3Bitrate +
        " until it is corrected");
    s.mp3_bitrate = kDefaultMp3Bitrate;
  }

  s.bcc = r.whole("bcc").value_or(0);
  s.copy_from_email = r.whole("copy_from_email").value_or(0);
  s.email_priority = r.text("email_priority").value_or("3");
  s.update_interval = floored_update_interval(r.decimal("update_interval").value_or(60.0), path);
  s.audio_channel = r.text("audio_channel").value_or("mono");
  s.email_authentication = r.whole("email_authentication").value_or(1);
  s.keep_wav = r.whole("keep_wav").value_or(0);
  s.delivery_retry_hours = r.decimal("delivery_retry_hours").value_or(24.0);
  if (!(s.delivery_retry_hours >= 0) || s.delivery_retry_hours > 24 * 30) {
    say(path + ": delivery_retry_hours must be between 0 and 720; retrying for 24 hours");
    s.delivery_retry_hours = 24;
  }
  s.start_headless = r.whole("start_headless").value_or(0);
  s.allow_remote_access = r.whole("allow_remote_access").value_or(0);
  s.allow_remote_commands = r.whole("allow_remote_commands").value_or(0);
  s.gui_remote_access_port = r.whole("gui_remote_access_port").value_or(8080);
  s.instance_id = r.text("instance_id").value_or("");
  if (s.instance_id == "none") s.instance_id.clear();
  s.email_send_sequential = r.text("email_send_sequential").value_or("none");
  if (s.email_send_sequential == "verizon") s.email_send_sequential = "Verizon";
  s.health_emails = r.text("health_emails").value_or("");
  s.health_notify_urls = r.text("health_notify_urls").value_or("");
  s.audio_down_alert_seconds = std::max(1.0, r.decimal("audio_down_alert_seconds").value_or(60));
  s.silence_alert_hours = std::max(0.0, r.decimal("silence_alert_hours").value_or(24));
  s.disk_low_mb = std::max(0.0, r.decimal("disk_low_mb").value_or(500));

  const auto input = r.whole("input_device_index");
  if (!input) throw required("input_device_index", kNotANumber);
  s.input_device_index = *input;
  const auto output = r.whole("output_device_index");
  if (!output) throw required("output_device_index", kNotANumber);
  s.output_device_index = *output;

  const auto threshold = r.decimal("audio_threshold");
  std::optional<long long> rounded;
  if (threshold) {
    try {
      rounded = round_half_even(*threshold);
    } catch (const std::exception&) {
      // an infinity, NaN or a value beyond the whole-number range
    }
  }
  if (!rounded) throw required("audio_threshold", kNotANumber);
  s.audio_threshold = *rounded;
  return s;
}

void write_config(const Settings& settings, const std::string& path) {
  const std::lock_guard<std::mutex> hold(write_lock());

  IniDocument doc = IniDocument::read_file(path, /*missing_ok=*/true);
  if (!doc.has_section(kSection)) {
    throw SettingsError("", path, "no [Section1] section; settings not written");
  }
  auto whole = [](long long v) { return std::to_string(v); };
  const std::pair<const char*, std::string> values[] = {
      {"audio_threshold", whole(settings.audio_threshold)},
      {"input_device_index", whole(settings.input_device_index)},
      {"output_device_index", whole(settings.output_device_index)},
      {"vantry_api_key", settings.vantry_api_key},
      {"email_user", settings.email_user},
      {"email_from", settings.email_from},
      {"email_pwd", encode_password(settings.email_pwd)},
      {"email_server", settings.email_server},
      {"email_port", whole(settings.email_port)},
      {"email_security", settings.email_security},
      {"email_authentication", whole(settings.email_authentication)},
      {"tone_offset", format_decimal(settings.tone_offset)},
      {"email_priority", settings.email_priority},
      {"mp3_bitrate", settings.mp3_bitrate},
      {"bcc", whole(settings.bcc)},
      {"copy_from_email", whole(settings.copy_from_email)},
      {"update_interval", format_decimal(settings.update_interval)},
      {"audio_channel", settings.audio_channel},
      {"start_headless", whole(settings.start_headless)},
      {"allow_remote_access", whole(settings.allow_remote_access)},
      {"allow_remote_commands", whole(settings.allow_remote_commands)},
      {"gui_remote_access_port", whole(settings.gui_remote_access_port)},
      {"email_send_sequential", settings.email_send_sequential},
      {"upload_ftp_server", settings.upload_ftp_server},
      {"upload_ftp_port", whole(settings.upload_ftp_port)},
      {"upload_ftp_username", settings.upload_ftp_username},
      {"upload_ftp_password", encode_password(settings.upload_ftp_password)},
      {"upload_ftp_remote_path", settings.upload_ftp_remote_path},
      {"upload_file_prefix", settings.upload_file_prefix},
      {"instance_id", settings.instance_id.empty() ? std::string("none") : settings.instance_id},
  };
  // A value with a lone '%' throws here, before anything reaches the disk.
  for (const auto& [key, text] : values) doc.set(kSection, key, text);
  // The health keys are written when the file has them or they differ from their defaults, so
  // a file without them stays as it was.
  const Settings defaults;
  const std::pair<const char*, std::string> health[] = {
      {"health_emails", settings.health_emails},
      {"health_notify_urls", settings.health_notify_urls},
      {"audio_down_alert_seconds", format_decimal(settings.audio_down_alert_seconds)},
      {"silence_alert_hours", format_decimal(settings.silence_alert_hours)},
      {"disk_low_mb", format_decimal(settings.disk_low_mb)},
  };
  const std::string health_defaults[] = {defaults.health_emails, defaults.health_notify_urls,
                                         format_decimal(defaults.audio_down_alert_seconds),
                                         format_decimal(defaults.silence_alert_hours),
                                         format_decimal(defaults.disk_low_mb)};
  for (std::size_t i = 0; i < std::size(health); ++i) {
    const auto& [key, text] = health[i];
    if (text != health_defaults[i] || doc.has_key(kSection, key)) doc.set(kSection, key, text);
  }
  // Written only once one is set, so a file without remote access or notifications stays as it
  // was.
  if (!settings.gui_password.empty() || doc.has_key(kSection, "gui_password")) {
    doc.set(kSection, "gui_password", encode_password(settings.gui_password));
  }
  const std::pair<const char*, const std::string*> channels[] = {
      {"notify_urls", &settings.notify_urls},
      {"webhook_url", &settings.webhook_url},
      {"webhook_secret", &settings.webhook_secret},
      {"mqtt_url", &settings.mqtt_url},
  };
  for (const auto& [key, value] : channels) {
    if (!value->empty() || doc.has_key(kSection, key)) doc.set(kSection, key, *value);
  }
  doc.write_file(path, 0600);

  std::function<void(const Settings&)> hook;
  {
    const std::lock_guard<std::mutex> h(store().hook_lock);
    hook = store().written_hook;
  }
  if (hook) {
    try {
      hook(settings);
    } catch (const std::exception& e) {
      // The file is written; a failing refresh does not make the write a failure.
      print_trace("write_config", e);
    }
  }
}

std::shared_ptr<const Settings> current_settings() {
  Store& s = store();
  const std::lock_guard<std::mutex> hold(s.lock);
  return s.current;
}

void publish_settings(Settings settings) {
  auto next = std::make_shared<const Settings>(std::move(settings));
  Store& s = store();
  const std::lock_guard<std::mutex> hold(s.lock);
  s.current.swap(next);
  // the previous snapshot is released outside the lock, by `next` going out of scope
}

void update_settings(const std::function<void(Settings&)>& change) {
  Store& s = store();
  const std::lock_guard<std::mutex> hold(s.update_lock);
  Settings next = *current_settings();
  change(next);
  publish_settings(std::move(next));
}

void set_settings_written_hook(std::function<void(const Settings&)> hook) {
  Store& s = store();
  const std::lock_guard<std::mutex> hold(s.hook_lock);
  s.written_hook = std::move(hook);
}

}  // namespace halvane
