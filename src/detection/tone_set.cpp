#include "detection/tone_set.h"

#include <cmath>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/log.h"
#include "detection/test_windows.h"
#include "settings/ini.h"
#include "settings/settings.h"

namespace halvane {

namespace {

constexpr const char* kDefaultSubject = "[d] Page Received at [t]";
// Counts above this are capped (about 5.5 hours of tone). Such a set is far beyond the
// detector's history and is refused at load anyway; the cap only keeps an absurd gap length
// from allocating gigabytes first.
constexpr double kMaxToneCount = 100000;

// The interpolated value of an optional key; nullopt when it is missing or cannot be read (a
// lone '%' or a broken reference), so that the caller takes the default.
std::optional<std::string> optional_text(const IniDocument& doc, const std::string& section,
                                         const std::string& key) {
  try {
    return doc.get(section, key);
  } catch (const IniError&) {
    return std::nullopt;
  }
}

std::string text_or(const IniDocument& doc, const std::string& section, const std::string& key,
                    const std::string& fallback) {
  return optional_text(doc, section, key).value_or(fallback);
}

double decimal_or(const IniDocument& doc, const std::string& section, const std::string& key,
                  double fallback) {
  auto text = optional_text(doc, section, key);
  double value = 0;
  if (text && parse_decimal(*text, value)) return value;
  return fallback;
}

long long whole_or(const IniDocument& doc, const std::string& section, const std::string& key,
                   long long fallback) {
  auto text = optional_text(doc, section, key);
  long long value = 0;
  if (text && parse_whole(*text, value)) return value;
  return fallback;
}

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

// The limits are applied one after the other, in the order each key's rule gives.
double clamp_high_low(double value, double high, double low) {
  if (value > high) value = high;
  if (value < low) value = low;
  return value;
}

double clamp_low_high(double value, double low, double high) {
  if (value < low) value = low;
  if (value > high) value = high;
  return value;
}

bool is_long_tone_section(const std::string& section) {
  return ini_lower(section).find("long") != std::string::npos;
}

}  // namespace

std::optional<double> tone_below_lowest(const ToneSet& record) {
  const bool long_tone = record.toneType == "longTone";
  for (const double tone : long_tone ? std::vector<double>{record.longTone}
                                     : std::vector<double>{record.Atone, record.Btone}) {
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
  if (std::isnan(blocks)) {
    throw ToneSetError("tone length " + format_decimal(seconds) + " is not a number");
  }
  if (blocks > kMaxToneCount) return static_cast<int>(kMaxToneCount);
  if (blocks < 0) return 0;
  return static_cast<int>(round_half_even(blocks));
}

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
  r.description = clean_description(required_text(doc, section, "description"));

  if (is_long_tone_section(section)) {
    r.toneType = "longTone";
    r.longTone = required_decimal(doc, section, "longtone");
    r.longToneLength = clamp_high_low(decimal_or(doc, section, "longtonelength", 6), 8, 0.2);
  } else {
    r.toneType = "abTone";
    r.Atone = required_decimal(doc, section, "atone");
    r.Btone = required_decimal(doc, section, "btone");
    r.AtoneLength = clamp_high_low(decimal_or(doc, section, "atonelength", 0.6), 4, 0.2);
    r.gapLength = decimal_or(doc, section, "gaplength", 0);
    r.BtoneLength = clamp_high_low(decimal_or(doc, section, "btonelength", 0.6), 4, 0.2);
  }

  // exclude_from and exclude_to go together: when either cannot be had, neither counts.
  auto from = optional_text(doc, section, "exclude_from");
  auto to = optional_text(doc, section, "exclude_to");
  if (from && to) {
    r.excludeFrom = from->empty() ? "00:00" : *from;
    r.excludeTo = to->empty() ? "00:00" : *to;
  } else {
    r.excludeFrom = "00:00";
    r.excludeTo = "00:00";
  }

  r.ignoreAfter = decimal_or(doc, section, "ignore_after", -1);
  r.alertCommand = text_or(doc, section, "alert_command", "");
  r.postEmailCommand = text_or(doc, section, "post_email_command", "");
  r.playbackDuringRecord = whole_or(doc, section, "playback_during_record", 0);
  r.recordDelay = decimal_or(doc, section, "record_delay", 0);
  r.prerollSeconds = clamp_low_high(decimal_or(doc, section, "preroll_seconds", 0), 0, 30);
  r.emailBody = text_or(doc, section, "email_body", "");
  r.emailSubject = text_or(doc, section, "email_subject", "");
  if (r.emailSubject.empty()) r.emailSubject = kDefaultSubject;
  r.recordSeconds = clamp_low_high(decimal_or(doc, section, "record_seconds", 15), 0, 120);
  r.toneTolerance = clamp_high_low(decimal_or(doc, section, "tone_tolerance", 0.02), 0.1, 0.01);
  r.releaseTime = clamp_low_high(decimal_or(doc, section, "release_time", 0), 0, 15);
  r.vantryToneId = text_or(doc, section, "vantry_tone_id", "");
  r.vantrySubscriberId = text_or(doc, section, "vantry_subscriber_id", "");
  r.mp3Emails = text_or(doc, section, "mp3_emails", "");
  r.amrEmails = text_or(doc, section, "amr_emails", "");
  r.textEmails = text_or(doc, section, "text_emails", "");
  r.textEmailSend = text_or(doc, section, "text_email_send", "before record");
  r.excludeEmails = text_or(doc, section, "exclude_emails", "");
  r.notifyUrls = text_or(doc, section, "notify_urls", "");
  r.testWindows = text_or(doc, section, "test_windows", "");
  r.testEmails = text_or(doc, section, "test_emails", "");
  for (const std::string& bad : parse_test_windows(r.testWindows).bad) {
    say("[" + section + "] test_windows entry \"" + bad +
        "\" is not a weekday and HH:MM-HH:MM - it is left out");
  }

  try {
    r.toneArray = build_tone_array(r);
  } catch (const ToneSetError& e) {
    throw ToneSetError("[" + section + "] " + e.what());
  }
  r.Active = true;
  return r;
}

}  // namespace halvane
