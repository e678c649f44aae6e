/*
 * Turns templates and page values into the texts and commands of an alert, names recording files,
 * and thins e-mail lists during quiet hours. The fill functions share one token replacer; the
 * command variant first passes each value through shell_safe_value. File names go through that
 * same cleaning, so a path built here is unchanged when it later fills a command. Quiet hours are
 * parsed and placed on today's local date, then the lists are edited in place. Nothing here keeps
 * state between calls.
 */
#include "alerts/templates.h"

#include <cmath>
#include <ctime>
#include <set>
#include <string_view>

#include "base/calendar.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"

namespace halvane {

namespace {

// Replaces every occurrence of `from` in one left-to-right pass; inserted text is not searched.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  // `from` must not be empty: find would then match at `pos` again and again, and the loop would
  // never end.
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The passes run one after another over the growing text, so a token inside an earlier value is
// filled by a later pass: a `d` of "A [t]" ends up holding the time.
std::string fill(const std::string& tmpl, const TemplateValues& v) {
  std::string text = replace_all(tmpl, "[d]", v.d);
  text = replace_all(text, "[mp3]", v.mp3);
  text = replace_all(text, "[amr]", v.amr);
  text = replace_all(text, "[wav]", v.wav);
  return replace_all(text, "[t]", v.t);
}

constexpr const char* kBlanks = " \t\r\n\f\v";

std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// N separators give N + 1 pieces, empty ones included: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty piece.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(separator, pos);
    if (hit == std::string::npos) {
      pieces.push_back(text.substr(pos));
      return pieces;
    }
    pieces.push_back(text.substr(pos, hit - pos));
    pos = hit + 1;
  }
}

// A whole number written with digits only (blanks around it allowed).
int parse_whole(const std::string& text, const std::string& field) {
  const std::string digits = trim(text);
  // The limit of four digits keeps std::stoi from overflowing, and the digit check refuses signs;
  // the range is left to the caller.
  if (digits.empty() || digits.size() > 4 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    throw QuietHoursError("quiet hours time is not hours:minutes: '" + field + "'");
  }
  return std::stoi(digits);
}

struct TimeOfDay {
  int hour = 0, minute = 0;
};

TimeOfDay parse_time_of_day(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    throw QuietHoursError("quiet hours time is not hours:minutes: '" + text + "'");
  }
  // Anything from a second colon on is ignored, so "22:30:15" reads as 22:30.
  const std::size_t next = text.find(':', colon + 1);
  const std::string minute_text =
      text.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  TimeOfDay t{parse_whole(text.substr(0, colon), text), parse_whole(minute_text, text)};
  if (t.hour > 23 || t.minute > 59) {
    throw QuietHoursError("quiet hours time is not a time of day: '" + text + "'");
  }
  return t;
}

// Today's local date (of `now`) at hour:minute:00.000000.
double today_at(double now, TimeOfDay t) {
  // floor comes before the cast because the cast alone would round times before the epoch up,
  // towards zero.
  const std::time_t seconds = static_cast<std::time_t>(std::floor(now));
  std::tm local{};
  local_calendar(seconds, local);
  local.tm_hour = t.hour;
  local.tm_min = t.minute;
  local.tm_sec = 0;
  // -1 makes mktime work out daylight saving for the new time of day, which may lie on the other
  // side of a clock change from `now`.
  local.tm_isdst = -1;
  return static_cast<double>(std::mktime(&local));
}

}  // namespace

// `ext` is appended as it stands, so it must bring its own dot.
std::string recording_path(const std::string& description, double time, const std::string& ext) {
  // Blanks become "_"; so do the characters that commands never receive (quotes, backticks,
  // control characters), so that a file name is the same text that a command gets for it.
  std::string name = shell_safe_value(description);
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return "./audio/" + name + "_" + file_time(time) + ext;
}

std::string bare_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only [d] and [t] are filled; a file token such as [mp3] stays in the subject as written.
std::string fill_subject(const std::string& tmpl, const std::string& description,
                         const std::string& time_text) {
  return replace_all(replace_all(tmpl, "[d]", description), "[t]", time_text);
}

std::string fill_body(const std::string& tmpl, const TemplateValues& values) {
  return fill(tmpl, values);
}

std::string shell_safe_value(const std::string& value) {
  return shell_safe_value(value, interpreter_special_characters());
}

std::string shell_safe_value(const std::string& value, std::string_view also_unsafe) {
  static constexpr std::string_view kUnsafe = "`'\"\\$;|&<>()";
  std::string safe = value;
  for (char& c : safe) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test; the
    // cast keeps UTF-8 letters from becoming "_".
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || kUnsafe.find(c) != std::string_view::npos ||
        also_unsafe.find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  return safe;
}

// Only the values are cleaned; quotes, pipes and redirections written in the template itself keep
// their meaning for the shell.
std::string fill_command(const std::string& tmpl, const TemplateValues& values) {
  return fill(tmpl, TemplateValues{shell_safe_value(values.d), shell_safe_value(values.mp3),
                                   shell_safe_value(values.amr), shell_safe_value(values.wav),
                                   shell_safe_value(values.t)});
}

// An empty list stays empty rather than becoming a lone comma.
std::string trailing_comma(const std::string& list) {
  if (!list.empty() && list.back() != ',') return list + ",";
  return list;
}

void apply_quiet_hours(std::vector<std::string>& lists, const std::string& exclude_from,
                       const std::string& exclude_to, const std::string& exclude_emails,
                       double now) {
  // This compares the exact text: "00:00" at either end turns quiet hours off, while "0:00" is
  // parsed as midnight.
  if (exclude_from == "00:00" || exclude_to == "00:00") return;
  // Both times are parsed before any list is touched, so a QuietHoursError leaves the lists as
  // they were.
  const TimeOfDay from = parse_time_of_day(exclude_from);
  const TimeOfDay to = parse_time_of_day(exclude_to);
  const double start = today_at(now, from);
  const double end = today_at(now, to);
  say(iso_local_time(start));
  say(iso_local_time(end));
  say(iso_local_time(now));

  // Both ends lie on today's date, so a window over midnight has start > end: for 22:00 to 06:00,
  // 23:00 matches by `now > start` and 03:00 by `now < end`. The ends themselves are outside, and
  // equal times give no window.
  const bool in_window =
      (start < end && start < now && now < end) || (start > end && (now > start || now < end));
  if (!in_window) return;

  // Whole addresses are compared (blanks trimmed): excluding b@x.com leaves ab@x.com alone.
  std::set<std::string> excluded;
  for (const std::string& piece : split(exclude_emails, ',')) {
    if (piece.find('@') == std::string::npos) continue;
    excluded.insert(trim(piece));
  }
  for (std::string& list : lists) {
    std::string rewritten;
    for (const std::string& piece : split(list, ',')) {
      const std::string address = trim(piece);
      if (address.empty() || excluded.count(address) != 0) continue;
      if (!rewritten.empty()) rewritten += ",";
      rewritten += address;
    }
    list = rewritten;
  }
}

void start_command(ProcessLauncher& launcher, const std::string& command) {
  launcher.start_shell(command);
}

}  // namespace halvane
