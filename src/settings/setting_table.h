// The keys of config.cfg's Section1, each declared once: the member it fills, how the file
// holds it, its default, whether it is required or secret, how the settings page checks and
// reads it, when it is written, and the page's help text. The load, the write, the settings
// page's document and the page check (setting_problem) all walk this table.
//
// Order: the table is in write order (keys missing from the file are appended in it), which is
// also the order the settings page's document is read in. Required keys that are missing are
// reported in required_order (the first one ends the load).
//
// Special rules that belong to one key (a fallback taken from another key, a value raised to a
// floor, a word meaning "empty") are the entry's `loaded` and `from_page` steps, run after the
// value is taken.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "settings/settings.h"

namespace halvane {

struct SettingKey {
  // How the file holds the value.
  enum class Form {
    text,
    password,  // Base64 of the UTF-8 text in the file, held decoded
    whole,
    decimal,
    rounded,  // a decimal in the file, held as the whole number nearest to it (half to even)
  };
  // How a value from the settings page is checked (setting_problem).
  enum class Check {
    text,  // any text without a lone '%'
    none,  // passwords arrive as Base64: nothing to check
    range,
    choice,
    number,
    tone_offset,
    mp3_bitrate,
  };
  enum class Page { unread, always, when_present };
  enum class Written { always, once_set, never };
  using Member = std::variant<std::string Settings::*, long long Settings::*, double Settings::*>;

  const char* key;
  Member member;
  Form form = Form::text;
  const char* fallback = "";  // the value of a missing key; nullptr: required
  // When the fallback comes from other keys: how the README says it (the `loaded` step takes it).
  const char* fallback_note = nullptr;
  int required_order = 0;  // 1, 2, ...: which missing required key is reported first
  // Sent blank to the pages; a blank from the page keeps the stored value, and "none" removes a
  // text secret.
  bool secret = false;
  Page page = Page::always;
  Written written = Written::always;
  Check check = Check::text;
  long long lowest = 0;                         // Check::range
  long long highest = 0;                        // Check::range
  const char* what = "";                        // Check::range: what the value is, in the refusal
  std::vector<std::string> choices = {};        // Check::choice: the words shown
  std::vector<std::string> also_accepted = {};  // Check::choice: older spellings taken
  const char* empty_word = nullptr;  // a word that stands for the empty value in the file
  const char* help = "";             // the settings page's help beside the field
  // Runs after the file's value (or the fallback) is taken; `present` says whether the file had
  // a readable value. `path` names the file in console lines.
  void (*loaded)(Settings&, bool present, const std::string& path) = nullptr;
  // Runs after the settings page's value is taken.
  void (*from_page)(Settings&) = nullptr;
};

// Every key of config.cfg's Section1 that the program reads, in write order.
const std::vector<SettingKey>& setting_keys();

// The entry of `key` (exact, lower case), or nullptr.
const SettingKey* find_setting_key(const std::string& key);

// The value of the entry's member in `settings` as the file holds it.
std::string setting_file_text(const SettingKey& entry, const Settings& settings);

}  // namespace halvane
