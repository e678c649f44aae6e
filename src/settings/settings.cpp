// Loading and writing config.cfg, the password encoding, and the process-wide settings store.
#include "settings/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/c_locale.h"
#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"
#include "settings/ini.h"
#include "settings/setting_table.h"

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

// Takes the file's value of `entry` (or its fallback) into `s`; whether the file had a readable
// value. A required key without one is left as it is.
bool read_setting(const Reader& r, const SettingKey& entry, Settings& s) {
  using Form = SettingKey::Form;
  const char* fallback = entry.fallback != nullptr ? entry.fallback : "";
  return std::visit(
      [&](auto member) {
        auto& value = s.*member;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          const std::optional<std::string> text = r.text(entry.key);
          value = text.value_or(fallback);
          if (entry.form == Form::password) value = decode_password(value);
          if (entry.empty_word != nullptr && value == entry.empty_word) value.clear();
          return text.has_value();
        } else if constexpr (std::is_same_v<T, long long>) {
          std::optional<long long> whole;
          if (entry.form == Form::rounded) {
            if (const auto decimal = r.decimal(entry.key)) {
              try {
                whole = round_half_even(*decimal);
              } catch (const std::exception&) {
                // an infinity, NaN or a value beyond the whole-number range
              }
            }
          } else {
            whole = r.whole(entry.key);
          }
          if (!whole && entry.fallback != nullptr) parse_whole(fallback, value);
          if (whole) value = *whole;
          return whole.has_value();
        } else {
          const std::optional<double> decimal = r.decimal(entry.key);
          if (!decimal && entry.fallback != nullptr) parse_decimal(fallback, value);
          if (decimal) value = *decimal;
          return decimal.has_value();
        }
      },
      entry.member);
}

// The guarded state of the process-wide values.
struct Store {
  std::mutex lock;
  std::shared_ptr<const Settings> current = std::make_shared<const Settings>();
  std::mutex update_lock;  // serialises update_settings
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
  char* end = nullptr;
  const double value = strtod_c_locale(text.c_str(), &end);
  if (end != text.c_str() + n) return false;
  out = value;
  return true;
}

std::string encode_password(const std::string& password) {
  if (password.empty()) return {};
  return base64_encode(password);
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
  std::string out = base64_decode_clean(clean);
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
  const SettingKey* entry = find_setting_key(key);
  const SettingKey::Check check = entry != nullptr ? entry->check : SettingKey::Check::text;
  switch (check) {
    case SettingKey::Check::range: {
      long long value = 0;
      if (parse_whole(trimmed(text), value) && value >= entry->lowest && value <= entry->highest) {
        return {};
      }
      const std::string range =
          entry->highest - entry->lowest == 1
              ? std::to_string(entry->lowest) + " or " + std::to_string(entry->highest)
              : "a whole number from " + std::to_string(entry->lowest) + " to " +
                    std::to_string(entry->highest);
      return std::string(entry->what) + " is " + range + ", not \"" + text + "\"";
    }
    case SettingKey::Check::choice: {
      const auto taken = [&text](const std::vector<std::string>& words) {
        return std::find(words.begin(), words.end(), text) != words.end();
      };
      if (text.empty() || taken(entry->choices) || taken(entry->also_accepted)) return {};
      std::string words;
      for (const std::string& word : entry->choices) words += (words.empty() ? "" : ", ") + word;
      return "one of " + words + ", not \"" + text + "\"";
    }
    case SettingKey::Check::mp3_bitrate:
      return mp3_bitrate_problem(text);
    case SettingKey::Check::number:
    case SettingKey::Check::tone_offset: {
      double value = 0;
      if (!parse_decimal(trimmed(text), value)) return "a number, not \"" + text + "\"";
      return check == SettingKey::Check::tone_offset ? tone_offset_problem(value) : std::string();
    }
    case SettingKey::Check::none:
      return {};
    case SettingKey::Check::text:
      break;
  }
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
  const std::vector<SettingKey>& keys = setting_keys();

  // Every value first, then the required ones that are missing or unparsable (the first in
  // required_order ends the load), then each key's own rule in table order.
  std::vector<bool> present(keys.size(), false);
  const SettingKey* missing = nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const SettingKey& entry = keys[i];
    present[i] = read_setting(r, entry, s);
    if (present[i] || entry.fallback != nullptr) continue;
    if (missing == nullptr || entry.required_order < missing->required_order) missing = &entry;
  }
  if (missing != nullptr) {
    const char* why = missing->form == SettingKey::Form::text ? "is missing or cannot be read"
                                                              : "is missing or not a number";
    SettingsError error(missing->key, path,
                        std::string("required setting '") + missing->key + "' " + why);
    print_trace("load_settings", error);
    throw error;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].loaded != nullptr) keys[i].loaded(s, present[i], path);
  }
  return s;
}

void write_config(const Settings& settings, const std::string& path,
                  const SettingsWritten& written) {
  const std::lock_guard<std::mutex> hold(write_lock());

  IniDocument doc = IniDocument::read_file(path, /*missing_ok=*/true);
  if (!doc.has_section(kSection)) {
    throw SettingsError("", path, "no [Section1] section; settings not written");
  }
  // A value with a lone '%' throws here, before anything reaches the disk.
  const Settings defaults;
  for (const SettingKey& entry : setting_keys()) {
    if (entry.written == SettingKey::Written::never) continue;
    const std::string text = setting_file_text(entry, settings);
    if (entry.written == SettingKey::Written::once_set &&
        text == setting_file_text(entry, defaults) && !doc.has_key(kSection, entry.key)) {
      continue;
    }
    doc.set(kSection, entry.key, text);
  }
  doc.write_file(path, 0600);

  if (written) {
    try {
      written(settings);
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

}  // namespace halvane
