// Lines of the shared tracking files.
//
// split_lines cuts text after each "\n" (a last piece without one counts as a line, an empty
// text has no lines) and drops the line ends. parse_tabbed splits a line at tabs and reads the
// second field as a number; a line without a tab or with no number there throws.
//
// Text from another party goes through LineSplitter instead: the same cut, fed in pieces as
// they arrive, holding at most kMaxLineBytes of an unfinished line. A line longer than that is
// left out and counted, never kept (say_skipped reports the count in one short line); the kept
// lines together may hold kMaxKeptBytes, more throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

std::vector<std::string> split_lines(const std::string& text);

inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr std::size_t kMaxKeptBytes = 8 * 1024 * 1024;

// The lines kept from a shared file, and how many were too long to keep.
struct BoundedLines {
  std::vector<std::string> lines;
  std::size_t skipped = 0;
};

class LineSplitter {
 public:
  // Throws std::length_error once the kept lines would pass kMaxKeptBytes.
  void feed(std::string_view piece);
  BoundedLines finish();

 private:
  void end_line();

  BoundedLines read_;
  std::string current_;
  bool overlong_ = false;
  std::size_t kept_bytes_ = 0;
};

// The whole of `text` through a LineSplitter.
BoundedLines split_bounded(std::string_view text);

// "left out N line(s) longer than 4096 bytes in <name>" when any were; the lines never.
void say_skipped(const BoundedLines& read, const std::string& name);

struct TabbedLine {
  std::string first;
  double time = 0;
  std::vector<std::string> fields;
};
TabbedLine parse_tabbed(const std::string& line);

// A number as the tracking files write it (blanks around it allowed); nullopt otherwise.
std::optional<double> parse_number(const std::string& text);

}  // namespace halvane
