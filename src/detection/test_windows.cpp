/*
 * Parses a text list of weekly time windows and tells whether a moment falls inside one.
 * parse_test_windows splits the text at separators, and parse_entry turns each piece into a
 * weekday and two minute counts, or it lands in the bad list. The text form of in_test_window
 * converts the time to local calendar fields and parses the list again on every call; its bad
 * entries are ignored.
 */
#include "detection/test_windows.h"

#include <cctype>
#include <cmath>

#include "base/calendar.h"

namespace halvane {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string lower(std::string text) {
  // tolower is undefined for negative char values, hence the cast through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int weekday_of(const std::string& word) {
  static const char* const kNames[] = {"sunday",   "monday", "tuesday", "wednesday",
                                       "thursday", "friday", "saturday"};
  const std::string w = lower(word);
  for (int i = 0; i < 7; ++i) {
    const std::string name = kNames[i];
    // Only the full name or exactly three letters count: "wed" gives 3, "weds" gives -1.
    if (w == name || w == name.substr(0, 3)) return i;
  }
  return -1;
}

// HH:MM to minutes after midnight; -1 when it is not that.
int minutes_of(const std::string& text) {
  const auto colon = text.find(':');
  // One or two digits may stand before the colon and exactly two after it, so "9:05" is accepted
  // and gives 545.
  if (colon == std::string::npos || colon == 0 || colon > 2 || text.size() - colon != 3) return -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // With only digits left, the stoi calls below cannot throw.
    if (i != colon && !std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
  }
  const int hours = std::stoi(text.substr(0, colon));
  const int minutes = std::stoi(text.substr(colon + 1));
  if (hours > 23 || minutes > 59) return -1;
  return hours * 60 + minutes;
}

bool parse_entry(const std::string& entry, TestWindow& out) {
  const auto blank = entry.find_first_of(" \t");
  if (blank == std::string::npos) return false;
  out.weekday = weekday_of(entry.substr(0, blank));
  // The entry splits at its first blank and each part is trimmed again, so "Wed 12:00 - 12:15"
  // reads as 720 to 735.
  const std::string span = trimmed(entry.substr(blank));
  const auto dash = span.find('-');
  if (out.weekday < 0 || dash == std::string::npos) return false;
  out.start_minute = minutes_of(trimmed(span.substr(0, dash)));
  out.end_minute = minutes_of(trimmed(span.substr(dash + 1)));
  // The second test also rejects an end of -1. Equal times make a one-minute window, while a span
  // across midnight such as 23:30-00:30 is refused.
  return out.start_minute >= 0 && out.end_minute >= out.start_minute;
}

}  // namespace

ParsedTestWindows parse_test_windows(const std::string& text) {
  ParsedTestWindows parsed;
  std::string entry;
  auto finish = [&] {
    const std::string e = trimmed(entry);
    entry.clear();
    // Doubled or trailing separators leave empty pieces, which are not reported as bad.
    if (e.empty()) return;
    TestWindow window;
    if (parse_entry(e, window)) {
      parsed.windows.push_back(window);
    } else {
      parsed.bad.push_back(e);
    }
  };
  for (char c : text) {
    if (c == ',' || c == ';') {
      finish();
    } else {
      entry += c;
    }
  }
  // The last entry has no separator after it.
  finish();
  return parsed;
}

bool in_test_window(const std::vector<TestWindow>& windows, const std::tm& local) {
  const int minute = local.tm_hour * 60 + local.tm_min;
  for (const TestWindow& w : windows) {
    if (w.weekday == local.tm_wday && minute >= w.start_minute && minute <= w.end_minute) {
      return true;
    }
  }
  return false;
}

bool in_test_window(const std::string& text, double epoch_seconds) {
  if (text.empty()) return false;
  // floor also rounds times before the epoch down, where the cast alone would round towards zero.
  const std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm local{};
  if (!local_calendar(t, local)) return false;
  return in_test_window(parse_test_windows(text).windows, local);
}

}  // namespace halvane
