// Lines of the shared tracking files.
//
// split_lines cuts text after each "\n" (a last piece without one counts as a line, an empty
// text has no lines) and drops the line ends. parse_tabbed splits a line at tabs and reads the
// second field as a number; a line without a tab or with no number there throws.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halvane {

std::vector<std::string> split_lines(const std::string& text);

struct TabbedLine {
  std::string first;
  double time = 0;
  std::vector<std::string> fields;
};
TabbedLine parse_tabbed(const std::string& line);

// A number as the tracking files write it (blanks around it allowed); nullopt otherwise.
std::optional<double> parse_number(const std::string& text);

}  // namespace halvane
