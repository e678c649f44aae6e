/*
 * Turns one section of the parsed tones.cfg into a ToneSet. build_tone_set takes the kind of set
 * from the section name, walks the key table in order and lets take() fill one member per entry;
 * the tone array comes last because it is expanded from the frequencies and the limited lengths. A
 * required value that is missing or unreadable ends the build with a ToneSetError, while an
 * optional one quietly takes its fallback. The lowest-tone check is not part of the build: the
 * loader applies it to the finished record.
 */
#include "detection/tone_set.h"

#include <cmath>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/format.h"
#include "base/log.h"
#include "detection/tone_keys.h"
#include "settings/ini.h"
#include "settings/settings.h"

namespace halvane {

namespace {

// Counts above this are capped (about 5.5 hours of tone). Such a set is far beyond the
// detector's history and is refused at load anyway; the cap only keeps an absurd gap length
// from allocating gigabytes first.
constexpr double kMaxToneCount = 100000;

std::string required_text(const IniDocument& doc, const std::string& section,
                          const std::string& key) {
  std::optional<std::string> text;
  try {
    text = doc.get(section, key);
  } catch (const IniError& e) {
    throw ToneSetError("[" + section + "] " + key + " cannot be read: " + e.what());
  }
  if (!text) throw ToneSetError("[" + section + "] has no " + key);
  return *text;
}

double required_decimal(const IniDocument& doc, const std::string& section,
                        const std::string& key) {
  std::string text = required_text(doc, section, key);
  double value = 0;
  if (!parse_decimal(text, value)) {
    throw ToneSetError("[" + section + "] " + key + " is not a number: '" + text + "'");
  }
  return value;
}

// A decimal limited to lowest..highest (a NaN stays as it is).
double limited(double value, double lowest, double highest) {
  if (value > highest) value = highest;
  if (value < lowest) value = lowest;
  return value;
}

// Takes the entry's value from the section (or its fallback) into the record.
void take(ToneSet& r, const ToneKey& entry, const IniDocument& doc, const std::string& section) {
  // The type of the member pointer selects the branch at compile time, so a new member type in
  // ToneKey needs a branch here.
  std::visit(
      [&](auto member) {
        auto& value = r.*member;
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, std::string>) {
          value = entry.fallback == nullptr
                      ? required_text(doc, section, entry.key)
                      : readable_text(doc, section, entry.key).value_or(entry.fallback);
          // An entry with empty_is_fallback needs a fallback that is not nullptr.
          if (entry.empty_is_fallback && value.empty()) value = entry.fallback;
        } else if constexpr (std::is_same_v<V, double>) {
          if (entry.fallback == nullptr) {
            value = required_decimal(doc, section, entry.key);
          } else {
            const auto text = readable_text(doc, section, entry.key);
            if (!text || !parse_decimal(*text, value)) parse_decimal(entry.fallback, value);
          }
          value = limited(value, entry.lowest, entry.highest);
        } else {
          // Whole numbers have no required case, and lowest and highest are not applied to them.
          const auto text = readable_text(doc, section, entry.key);
          if (!text || !parse_whole(*text, value)) parse_whole(entry.fallback, value);
        }
      },
      entry.member);
  if (entry.loaded != nullptr) entry.loaded(r, doc, section);
}

bool is_long_tone_section(const std::string& section) {
  // "long" counts anywhere in the name and in any case, so [Longwood] is read as a long-tone
  // section and must have a longtone key.
  return ini_lower(section).find("long") != std::string::npos;
}

}  // namespace

std::optional<double> tone_below_lowest(const ToneSet& record) {
  const bool long_tone = record.toneType == "longTone";
  for (const double tone : long_tone ? std::vector<double>{record.longTone}
                                     : std::vector<double>{record.Atone, record.Btone}) {
    // The negated form also catches a NaN, for which tone < kLowestTone would be false.
    if (!(tone >= kLowestTone)) return tone;
  }
  return std::nullopt;
}

std::string clean_description(const std::string& description) {
  static constexpr std::string_view kToUnderscore = ".!,;:$%^&*|()?/\\<>";
  std::string out = description;
  for (char& c : out) {
    if (kToUnderscore.find(c) != std::string_view::npos) {
      c = '_';
    } else if (c == '\t' || c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  return out;
}

int tone_count(double seconds) {
  double blocks = seconds / 0.2;
  // Has to precede the cast: a NaN fails both range tests below, and converting it to int is
  // undefined. An infinite length ends at the cap instead.
  if (std::isnan(blocks)) {
    throw ToneSetError("tone length " + format_decimal(seconds) + " is not a number");
  }
  if (blocks > kMaxToneCount) return static_cast<int>(kMaxToneCount);
  if (blocks < 0) return 0;
  // Rounding is needed because 0.6 / 0.2 comes out just below 3 in binary; cutting off the
  // fraction would give 2 blocks.
  return static_cast<int>(round_half_even(blocks));
}

// Lengths of 0.6 s for A, 0.2 s for the gap and 0.6 s for B give 3 + 1 + 3 = 7 entries, in that
// order.
std::vector<double> build_tone_array(const ToneSet& record) {
  std::vector<double> tones;
  auto append = [&tones](double value, int count) { tones.insert(tones.end(), count, value); };
  if (record.toneType == "longTone") {
    append(record.longTone, tone_count(record.longToneLength));
  } else {
    int a = tone_count(record.AtoneLength);
    int gap = tone_count(record.gapLength);
    int b = tone_count(record.BtoneLength);
    tones.reserve(static_cast<std::size_t>(a) + gap + b);
    append(record.Atone, a);
    append(0.001, gap);
    append(record.Btone, b);
  }
  return tones;
}

ToneSet build_tone_set(const IniDocument& doc, const std::string& section) {
  ToneSet r;
  const bool long_tone = is_long_tone_section(section);
  r.toneType = long_tone ? "longTone" : "abTone";
  for (const ToneKey& entry : tone_keys()) {
    if (read_by(entry, long_tone)) take(r, entry, doc, section);
  }

  try {
    r.toneArray = build_tone_array(r);
  } catch (const ToneSetError& e) {
    // tone_count does not know the section, so its name is added here.
    throw ToneSetError("[" + section + "] " + e.what());
  }
  r.Active = true;
  return r;
}

}  // namespace halvane
