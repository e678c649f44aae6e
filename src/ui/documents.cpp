#include "ui/documents.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "settings/settings.h"

namespace halvane {

using nlohmann::ordered_json;

namespace {
constexpr const char* kSection = "Section1";

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// A received value as text: a string unchanged, a number in its decimal form.
std::string value_text(const ordered_json& value, const std::string& what) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
  if (value.is_number_float()) return format_decimal(value.get<double>());
  throw DocumentError(what + " is neither text nor a number");
}
// The notification keys: URLs with tokens and passwords, and the signing key. Sent blank like
// the passwords and the service key; the empty text keeps the value, "none" removes it.
constexpr const char* kChannelKeys[] = {"notify_urls", "webhook_url", "webhook_secret", "mqtt_url"};

bool is_channel_secret(const std::string& key) {
  for (const char* k : kChannelKeys) {
    if (key == k) return true;
  }
  return false;
}

std::string* channel_value(Settings& s, const std::string& key) {
  if (key == "notify_urls") return &s.notify_urls;
  if (key == "webhook_url") return &s.webhook_url;
  if (key == "webhook_secret") return &s.webhook_secret;
  return &s.mqtt_url;
}
}  // namespace

std::string settings_document(const IniDocument& config, const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs) {
  if (!config.has_section(kSection)) throw DocumentError("config.cfg has no [Section1]");
  ordered_json document = ordered_json::object();
  for (const std::string& section : config.sections()) {
    ordered_json options = ordered_json::object();
    for (const std::string& key : config.keys(section)) {
      std::string value = config.get_raw(section, key).value_or("");
      if (key == "email_pwd" || key == "upload_ftp_password" || key == "gui_password" ||
          key == "vantry_api_key" || is_channel_secret(key)) {
        value.clear();
      }
      options[key] = value;
    }
    if (section == kSection) {
      options["Input Devices"] = inputs;
      options["Output Devices"] = outputs;
    }
    document[section] = std::move(options);
  }
  return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {
// The keys the page sends, in the order apply_settings_document reads them; the optional ones
// may be missing.
struct PageKey {
  const char* key;
  bool optional;
};
constexpr PageKey kPageKeys[] = {
    {"vantry_api_key", false},
    {"email_user", false},
    {"email_from", false},
    {"email_pwd", false},
    {"email_server", false},
    {"email_port", false},
    {"email_security", false},
    {"email_authentication", false},
    {"tone_offset", false},
    {"email_priority", false},
    {"mp3_bitrate", false},
    {"bcc", false},
    {"copy_from_email", false},
    {"update_interval", false},
    {"audio_channel", false},
    {"start_headless", false},
    {"allow_remote_access", false},
    {"allow_remote_commands", true},
    {"gui_remote_access_port", false},
    {"email_send_sequential", false},
    {"upload_ftp_server", false},
    {"upload_ftp_port", false},
    {"upload_ftp_username", false},
    {"upload_ftp_password", false},
    {"upload_ftp_remote_path", false},
    {"upload_file_prefix", false},
    {"instance_id", false},
    {"gui_password", true},
};

const ordered_json& page_section(const ordered_json& document) {
  if (document.is_discarded()) throw DocumentError("the settings document is not JSON");
  if (!document.is_object() || !document.contains(kSection) || !document[kSection].is_object()) {
    throw DocumentError("the settings document has no Section1");
  }
  return document[kSection];
}

// The value of `key` as text, checked; throws SettingRefused.
std::string checked_text(const ordered_json& section, const char* key) {
  const auto found = section.find(key);
  if (found == section.end()) throw SettingRefused(key, "missing from the settings document");
  std::string value;
  try {
    value = value_text(*found, key);
  } catch (const DocumentError&) {
    throw SettingRefused(key, "neither text nor a number");
  }
  if (std::string problem = setting_problem(key, value); !problem.empty()) {
    throw SettingRefused(key, std::move(problem));
  }
  return value;
}
}  // namespace

std::vector<SettingRefused> settings_document_problems(const std::string& data) {
  const ordered_json document = ordered_json::parse(data, nullptr, false);
  const ordered_json& section = page_section(document);
  std::vector<SettingRefused> problems;
  for (const PageKey& k : kPageKeys) {
    if (k.optional && !section.contains(k.key)) continue;
    try {
      checked_text(section, k.key);
    } catch (const SettingRefused& e) {
      problems.push_back(e);
    }
  }
  return problems;
}

void apply_settings_document(const std::string& data, Settings& s) {
  const ordered_json document = ordered_json::parse(data, nullptr, false);
  const ordered_json& section = page_section(document);
  auto text = [&section](const char* key) { return checked_text(section, key); };
  auto whole = [&text](const char* key) {
    long long value = 0;
    if (!parse_whole(trim(text(key)), value)) throw SettingRefused(key, "not a whole number");
    return value;
  };
  auto decimal = [&text](const char* key) {
    double value = 0;
    if (!parse_decimal(trim(text(key)), value)) throw SettingRefused(key, "not a number");
    return value;
  };
  auto password = [&text](const char* key, std::string& stored) {
    const std::string given = text(key);
    if (!given.empty()) stored = decode_password(given);
  };

  // The service key is sent blank like the passwords: the empty text keeps it, "none" removes
  // it.
  if (const std::string key = text("vantry_api_key"); key == "none") {
    s.vantry_api_key.clear();
  } else if (!key.empty()) {
    s.vantry_api_key = key;
  }
  s.email_user = text("email_user");
  s.email_from = text("email_from");
  password("email_pwd", s.email_pwd);
  s.email_server = text("email_server");
  s.email_port = whole("email_port");
  s.email_security = text("email_security");
  s.email_authentication = whole("email_authentication");
  s.tone_offset = decimal("tone_offset");
  s.email_priority = text("email_priority");
  s.mp3_bitrate = text("mp3_bitrate");
  if (const std::string problem = mp3_bitrate_problem(s.mp3_bitrate); !problem.empty()) {
    throw DocumentError(problem);
  }
  s.bcc = whole("bcc");
  s.copy_from_email = whole("copy_from_email");
  s.update_interval = floored_update_interval(decimal("update_interval"), "the settings page");
  s.audio_channel = text("audio_channel");
  s.start_headless = whole("start_headless");
  s.allow_remote_access = whole("allow_remote_access");
  // Newer than the other keys: a document without it keeps the value in use.
  if (section.contains("allow_remote_commands")) {
    s.allow_remote_commands = whole("allow_remote_commands");
  }
  s.gui_remote_access_port = whole("gui_remote_access_port");
  s.email_send_sequential = text("email_send_sequential");
  s.upload_ftp_server = text("upload_ftp_server");
  s.upload_ftp_port = whole("upload_ftp_port");
  s.upload_ftp_username = text("upload_ftp_username");
  password("upload_ftp_password", s.upload_ftp_password);
  s.upload_ftp_remote_path = text("upload_ftp_remote_path");
  s.upload_file_prefix = text("upload_file_prefix");
  s.instance_id = text("instance_id");
  if (s.instance_id == "none") s.instance_id.clear();
  if (section.contains("gui_password")) password("gui_password", s.gui_password);
  // Newer keys: a document without them keeps the values in use.
  for (const char* key : kChannelKeys) {
    if (!section.contains(key)) continue;
    const std::string given = text(key);
    if (given == "none") {
      channel_value(s, key)->clear();
    } else if (!given.empty()) {
      *channel_value(s, key) = given;
    }
  }
  // Health notices: newer keys, read when the document has them.
  if (section.contains("health_emails")) s.health_emails = text("health_emails");
  if (section.contains("health_notify_urls")) s.health_notify_urls = text("health_notify_urls");
  if (section.contains("audio_down_alert_seconds")) {
    s.audio_down_alert_seconds = std::max(1.0, decimal("audio_down_alert_seconds"));
  }
  if (section.contains("silence_alert_hours")) {
    s.silence_alert_hours = std::max(0.0, decimal("silence_alert_hours"));
  }
  if (section.contains("disk_low_mb")) s.disk_low_mb = std::max(0.0, decimal("disk_low_mb"));
}

std::string tone_document(const IniDocument& tones) {
  ordered_json document = ordered_json::object();
  for (const std::string& section : tones.sections()) {
    ordered_json fields = ordered_json::object();
    for (const std::string& key : tones.keys(section)) {
      fields[key] = tones.get_raw(section, key).value_or("");
    }
    document[section] = std::move(fields);
  }
  return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {
// The integer value of a section's number part, as a decimal integer text (sign and blanks
// allowed, as the number reads); throws when it is none.
long long section_number(const std::string& name, const std::string& part) {
  long long value = 0;
  if (!parse_whole(trim(part), value)) {
    throw DocumentError("tone section \"" + name + "\" has no number");
  }
  return value;
}
}  // namespace

std::vector<std::string> tone_section_order(const std::vector<std::string>& names) {
  std::vector<long long> keys;
  for (const std::string& name : names) {
    if (name.rfind("Tone", 0) == 0) {
      keys.push_back(section_number(name, name.substr(4)));
    } else {
      keys.push_back(section_number(name, name.size() > 8 ? name.substr(8) : "") + 500);
    }
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> ordered;
  for (long long key : keys) {
    std::string rebuilt =
        key < 500 ? "Tone" + std::to_string(key) : "Longtone" + std::to_string(key - 500);
    if (std::find(names.begin(), names.end(), rebuilt) == names.end() ||
        std::find(ordered.begin(), ordered.end(), rebuilt) != ordered.end()) {
      throw DocumentError(
          "tone sections must be named Tone<N> (N below 500) or Longtone<N>, without leading "
          "zeros; \"" +
          rebuilt + "\" does not match a section of the document");
    }
    ordered.push_back(std::move(rebuilt));
  }
  return ordered;
}

IniDocument tones_from_document(const std::string& data,
                                const std::function<void(const std::string&)>& log) {
  const ordered_json document = ordered_json::parse(data, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    throw DocumentError("the tone document is not a JSON object");
  }
  std::vector<std::string> names;
  for (const auto& [name, fields] : document.items()) {
    if (!fields.is_object()) throw DocumentError("tone section " + name + " is not an object");
    names.push_back(name);
  }
  IniDocument tones;
  for (const std::string& section : tone_section_order(names)) {
    tones.add_section(section);
    for (const auto& [field, value] : document[section].items()) {
      const std::string text = value_text(value, section + " " + field);
      const std::string key = ini_lower(field);
      tones.set(section, key, text);
      if (log) {
        log(section);
        log(key);
        log(key + " " + text);
      }
    }
  }
  return tones;
}

bool valid_editor_key(const std::string& key) {
  return key.size() == 8 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c & 0x80) == 0; });
}

std::string confined_file_name(const std::string& name) {
  if (name.empty()) throw DocumentError("no tone file name given");
  if (name.find('\0') != std::string::npos) throw DocumentError("invalid tone file name");
  const std::filesystem::path path(name);
  if (path.is_absolute() || name[0] == '/' || name[0] == '\\') {
    throw DocumentError("tone file \"" + name +
                        "\" refused: only files in Halvane's folder can be used, not absolute "
                        "paths");
  }
  for (const auto& part : path) {
    if (part == "..") {
      throw DocumentError("tone file \"" + name +
                          "\" refused: \"..\" may not leave Halvane's folder");
    }
  }
  if (path.filename().empty()) throw DocumentError("tone file \"" + name + "\" names a folder");
  return name;
}

}  // namespace halvane
