/*
 * Turns the stored settings and tones into JSON text for the pages and turns the pages' JSON back
 * into settings and tones. Settings go out whole with secrets blanked, and come back key by key
 * along the setting table, which decides what is read, checked and stored. Tones come back as a
 * new document whose sections are put in numeric order first. A document of the wrong shape raises
 * DocumentError, while a single unacceptable setting raises SettingRefused with its key. Two
 * checks for an editor key and a tone file name stand at the end.
 */
#include "ui/documents.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>

#include "base/format.h"
#include "settings/setting_table.h"
#include "settings/settings.h"

namespace halvane {

using nlohmann::ordered_json;

namespace {
constexpr const char* kSection = "Section1";

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Text made only of blanks has no first character to keep and gives "", which the number parsers
  // then get to judge.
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
  // Reached for true, false, null, arrays and objects.
  throw DocumentError(what + " is neither text nor a number");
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
      // A secret leaves as "", and apply_settings_document() takes a blank secret as "keep what is
      // stored", so a page can send the document back without knowing it. Keys that are not in the
      // table go out as they are.
      if (const SettingKey* entry = find_setting_key(key); entry != nullptr && entry->secret) {
        value.clear();
      }
      options[key] = value;
    }
    // The device lists are added for the page only; they are arrays, unlike the text options
    // around them.
    if (section == kSection) {
      options["Input Devices"] = inputs;
      options["Output Devices"] = outputs;
    }
    document[section] = std::move(options);
  }
  // The output is compact. Bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw and leave the page without any settings.
  return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {
// Whether the page's document is to hold `entry`: keys newer than the page may be missing.
bool read_from(const ordered_json& section, const SettingKey& entry) {
  // An "always" key counts as read even when it is absent, so that checked_text() refuses it as
  // missing. A "when_present" key that is absent is passed over.
  return entry.page == SettingKey::Page::always ||
         (entry.page == SettingKey::Page::when_present && section.contains(entry.key));
}

// Expects the result of a parse with exceptions turned off, which marks bad JSON as discarded. The
// returned reference points into the document, so the document must outlive it.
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
  // The error is changed to SettingRefused so that it carries the key and
  // settings_document_problems() can collect it and go on with the next key.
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

// Runs the checks of checked_text() without touching any settings, and gathers every refusal
// instead of stopping at the first. A document without a usable Section1 still throws.
std::vector<SettingRefused> settings_document_problems(const std::string& data) {
  const ordered_json document = ordered_json::parse(data, nullptr, false);
  const ordered_json& section = page_section(document);
  std::vector<SettingRefused> problems;
  for (const SettingKey& entry : setting_keys()) {
    if (!read_from(section, entry)) continue;
    try {
      checked_text(section, entry.key);
    } catch (const SettingRefused& e) {
      problems.push_back(e);
    }
  }
  return problems;
}

void apply_settings_document(const std::string& data, Settings& s) {
  const ordered_json document = ordered_json::parse(data, nullptr, false);
  const ordered_json& section = page_section(document);
  // Each key takes effect as it is read: a refused one stops there, the keys before it applied.
  for (const SettingKey& entry : setting_keys()) {
    if (!read_from(section, entry)) continue;
    const std::string given = checked_text(section, entry.key);
    // The table entry holds a pointer to a Settings member, and the type of that member picks the
    // branch: text, whole number or decimal. A return inside leaves only this lambda, so from_page
    // below still runs for a secret that was kept.
    std::visit(
        [&](auto member) {
          auto& value = s.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // A secret sent back blank keeps the stored value; "none" removes a text secret.
            if (entry.secret && given.empty()) return;
            // Tested before "none", so in a password field that word is decoded like any other
            // input and does not clear the value.
            if (entry.form == SettingKey::Form::password) {
              value = decode_password(given);
            } else if (entry.secret && given == "none") {
              value.clear();
            } else {
              // If an entry's empty_word is "off", a received "off" is stored as "" and other text
              // is stored as given.
              value = entry.empty_word != nullptr && given == entry.empty_word ? "" : given;
            }
          } else if constexpr (std::is_same_v<T, long long>) {
            if (!parse_whole(trim(given), value)) {
              throw SettingRefused(entry.key, "not a whole number");
            }
          } else {
            if (!parse_decimal(trim(given), value)) throw SettingRefused(entry.key, "not a number");
          }
        },
        entry.member);
    // Runs after the member has its new value and before the next key is read, so what it changes
    // is in place for later keys.
    if (entry.from_page != nullptr) entry.from_page(s);
  }
}

// Values go out as stored, with no blanking and no required section; a document without sections
// gives "{}".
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

// Sorts by number, short tones before long ones: "Longtone2", "Tone10", "Tone2" get the keys 502,
// 10, 2 and come out as Tone2, Tone10, Longtone2. The result has exactly one entry for each name
// or the call throws, so no section is lost.
std::vector<std::string> tone_section_order(const std::vector<std::string>& names) {
  std::vector<long long> keys;
  for (const std::string& name : names) {
    if (name.rfind("Tone", 0) == 0) {
      keys.push_back(section_number(name, name.substr(4)));
    } else {
      // A name that does not start with "Tone" is taken as eight characters and a number. The
      // prefix is not checked here; the comparison with the rebuilt name below does that.
      keys.push_back(section_number(name, name.size() > 8 ? name.substr(8) : "") + 500);
    }
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> ordered;
  for (long long key : keys) {
    // Rebuilding the name exposes the ones that do not follow the scheme: "Tone03" becomes "Tone3"
    // and "Tone600" becomes "Longtone100". Neither is found among the names, or it turns up twice,
    // and both cases throw.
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
    // All sections are checked for shape before any is built, and the result is a local, so a
    // failure leaves the caller with nothing half made.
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
      // An empty function turns logging off. Each field otherwise gives three lines: the section,
      // the key, and the key with its value.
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
  // The length counts bytes, so a character that takes two bytes in UTF-8 counts twice and also
  // fails the test of the high bit.
  return key.size() == 8 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c & 0x80) == 0; });
}

// Judges the text alone, without looking at the disk, and returns it unchanged: "sets/tones.cfg"
// passes.
std::string confined_file_name(const std::string& name) {
  if (name.empty()) throw DocumentError("no tone file name given");
  // C file calls stop at a NUL, so the file opened could differ from the name checked here.
  if (name.find('\0') != std::string::npos) throw DocumentError("invalid tone file name");
  const std::filesystem::path path(name);
  // On Windows a path with a leading slash but no drive is not absolute to the library, hence the
  // separate test of the first character.
  if (path.is_absolute() || name[0] == '/' || name[0] == '\\') {
    throw DocumentError("tone file \"" + name +
                        "\" refused: only files in Halvane's folder can be used, not absolute "
                        "paths");
  }
  for (const auto& part : path) {
    // Compares whole components, so "a..b.cfg" passes, while "sets/../tones.cfg" is refused
    // although it would end up inside the folder.
    if (part == "..") {
      throw DocumentError("tone file \"" + name +
                          "\" refused: \"..\" may not leave Halvane's folder");
    }
  }
  if (path.filename().empty()) throw DocumentError("tone file \"" + name + "\" names a folder");
  return name;
}

}  // namespace halvane
