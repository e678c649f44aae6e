// Console output and the log tee.
//
// Every diagnostic is one line of text on standard output. Before the tee is installed a line
// reaches the terminal only. Once installed, each write goes to the terminal and is then
// appended to ./logfiles/log_<date-time>.txt, opening and closing the file for that one write so
// the file is complete on disk at every moment. Lines written by several threads never mix
// inside a line. A log file that cannot be written (directory removed, disk full) never stops
// the program: the terminal still gets the line and the file is tried again on the next write.
//
// The program hands the terminal copies to a writer thread of their own
// (start_terminal_writer), so that a terminal that stops reading (Ctrl-S, a paused pager, a
// full pipe) never holds up a thread that logs: the file still gets every line at once, and
// terminal copies beyond a bound are dropped and counted in a note. Until then (and in tests)
// the terminal is written directly.
//
// Each line has a severity. Under systemd (JOURNAL_STREAM set: standard output is a journal
// stream) the terminal copy of every line starts with "<N>", the syslog priority that journald
// takes as the line's level and strips; elsewhere, and in the log file, the text is left as it
// is.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvane {

// Syslog priorities.
enum class Severity { error = 3, warning = 4, info = 6, debug = 7 };

// Prints one line (a "\n" is added) through the tee, or to the terminal before it exists.
void say(std::string_view line);
void say(Severity severity, std::string_view line);

// Writes text as it is (no line end added) through the tee. Under systemd each line of it is
// given the severity's prefix.
void say_raw(std::string_view text);
void say_raw(Severity severity, std::string_view text);

class Logger {
 public:
  // Installs the tee: the current log file name is formed from the local time `now` inside
  // `directory`. Does not create the file; the first write does.
  static void install(const std::filesystem::path& directory, double now);
  // Removes the tee again (tests); later lines reach the terminal only.
  static void uninstall();
  static bool installed();

  // From here on terminal copies go through the writer thread, at most `max_bytes` waiting.
  static void start_terminal_writer(std::size_t max_bytes = 1 << 20);
  // Waits up to `seconds` until every terminal copy has been written; false when the terminal
  // did not take them in that time.
  static bool flush_terminal(double seconds);

  // Path of the current log file ("" before install).
  static std::string logfilename();
  // Switches to a new log file named from `now`; the next write starts it.
  static void start_new_file(double now);
  // Whether terminal lines carry the "<N>" priority prefix; set at start from JOURNAL_STREAM.
  static void set_priority_prefixes(bool on);
  // Forms "<directory>/log_<stamp>.txt".
  static std::string name_for(const std::filesystem::path& directory, double now);
};

}  // namespace halvane
