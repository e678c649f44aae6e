#include "redundancy/text_lines.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace halvane {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::optional<double> parse_number(const std::string& text) {
  const char* begin = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  if (*begin == '\0') return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return std::nullopt;
  return value;
}

TabbedLine parse_tabbed(const std::string& line) {
  TabbedLine parsed;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    parsed.fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (parsed.fields.size() < 2) throw std::invalid_argument("no tab in line \"" + line + "\"");
  auto time = parse_number(parsed.fields[1]);
  if (!time) throw std::invalid_argument("no number in line \"" + line + "\"");
  parsed.first = parsed.fields[0];
  parsed.time = *time;
  return parsed;
}

}  // namespace halvane
