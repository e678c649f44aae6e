// The keys of a tones.cfg section, each declared once: the ToneSet member it fills, how the file
// holds it, its default, which kind of set needs it, its limits, the tone editor's label, unit,
// help and check, and the responder service's member that the tone sync writes it from. The
// tone-set build (tone_set.h), the tone sync's write and the tone editor's field list (the
// script the web server serves beside the editor) all walk this table.
//
// Order: the table is in the tone editor's order, which is also the order a section is read in
// (the required keys come first, so the first one missing ends the build before any console
// line is printed). The tone sync writes its keys in service_order.
//
// Rules that belong to one key (the description's clean-up, the quiet hours that go together,
// the test windows' console lines) are the entry's `loaded` step, run after the value is taken.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "detection/tone_set.h"

namespace halvane {

class IniDocument;

struct ToneKey {
  // How the file holds the value.
  enum class Form { text, decimal, whole };
  // Which sets read the key: every set, two-tone (A/B) sets or long-tone sets.
  enum class Sets { every, two_tone, long_tone };
  // How the tone editor checks a typed value.
  enum class Check { none, required, number, flag, time };
  using Member = std::variant<std::string ToneSet::*, double ToneSet::*, long long ToneSet::*>;

  const char* key;
  Member member;
  Form form = Form::text;
  Sets sets = Sets::every;
  const char* fallback = "";       // the value of a missing or unreadable key; nullptr: required
  bool empty_is_fallback = false;  // an empty value also takes the fallback
  // Decimals are limited to lowest..highest.
  double lowest = -std::numeric_limits<double>::infinity();
  double highest = std::numeric_limits<double>::infinity();
  // The tone editor: shown with `label (unit)`, the help and "Default: <shown_default>."; a key
  // without a label is kept with its set but not offered for editing.
  const char* label = nullptr;
  const char* unit = nullptr;
  const char* help = "";
  Check check = Check::none;
  const char* shown_default = nullptr;  // default: "required", "none" for empty, the fallback
  // The member of the responder service's pager group that the tone sync writes the key from,
  // and where: by service_order (1, 2, ...).
  const char* service = nullptr;
  int service_order = 0;
  // Runs after the value (or the fallback) is taken.
  void (*loaded)(ToneSet&, const IniDocument&, const std::string& section) = nullptr;
};

// Every key of a tones.cfg section that the program reads, in the tone editor's order.
const std::vector<ToneKey>& tone_keys();

// The entry of `key` (exact, lower case), or nullptr.
const ToneKey* find_tone_key(const std::string& key);

// Whether a two-tone set (or a long-tone set) reads the entry.
bool read_by(const ToneKey& entry, bool long_tone);

// What the tone editor shows as the entry's default.
std::string shown_default(const ToneKey& entry);

// The interpolated value of a key of the section; nullopt when it is missing or cannot be read
// (a lone '%' or a broken reference), so that the key takes its fallback.
std::optional<std::string> readable_text(const IniDocument& doc, const std::string& section,
                                         const std::string& key);

}  // namespace halvane
