// Message templates, recording paths, operator commands and quiet hours.
//
// A tone set's subject, body and two commands are filled through the placeholders "[d]", "[t]",
// "[mp3]", "[amr]" and "[wav]", replaced one after the other, each everywhere: a value that
// itself contains a placeholder is changed by the later replacements. Command values come from
// tone files and the responder service and end up in /bin/sh, so fill_command first turns every
// character that could start a command or leave the template's quoting into "_".
// Quiet hours are a daily local-time window (start and end "HH:MM", "00:00" at either end means
// none, equal ends never apply) in which the listed addresses are taken off a tone set's e-mail
// lists; outside the window the lists stay exactly as they came.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

class ProcessLauncher;

// "./audio/" + description (blanks as "_") + "_" + file_time(time) + ext.
std::string recording_path(const std::string& description, double time, const std::string& ext);
// The last component of a path ("./audio/a.mp3" -> "a.mp3").
std::string bare_name(const std::string& path);

// Subjects: "[d]" then "[t]"; the other placeholders stay as written.
std::string fill_subject(const std::string& tmpl, const std::string& description,
                         const std::string& time_text);

struct TemplateValues {
  std::string d, mp3, amr, wav, t;
};

// Bodies: "[d]", "[mp3]", "[amr]", "[wav]", then "[t]".
std::string fill_body(const std::string& tmpl, const TemplateValues& values);
// Commands: as fill_body, with each value made safe for the shell first.
std::string fill_command(const std::string& tmpl, const TemplateValues& values);
// The value as fill_command puts it into a command line: quotes, backticks, the characters
// that separate, pipe, redirect, group or expand in the shell, control characters and the
// interpreter's own specials (interpreter_special_characters()) each become "_".
std::string shell_safe_value(const std::string& value);
// The same with `also_unsafe` as the interpreter's specials.
std::string shell_safe_value(const std::string& value, std::string_view also_unsafe);

// Appends "," to a non-empty list that does not already end with one.
std::string trailing_comma(const std::string& list);

class QuietHoursError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Applies the quiet hours at `now` (seconds since the epoch) to each list. Prints the window
// start, end and now when the window is in force. Throws QuietHoursError, before any list is
// changed, when a start or end is not a valid "H:M" time of day.
void apply_quiet_hours(std::vector<std::string>& lists, const std::string& exclude_from,
                       const std::string& exclude_to, const std::string& exclude_emails,
                       double now);

// Starts a filled command through the shell without waiting; throws when it cannot start.
void start_command(ProcessLauncher& launcher, const std::string& command);

}  // namespace halvane
