/*
 * Cuts text from shared files into lines and reads tab-separated records out of them. split_lines
 * takes a whole text, while LineSplitter takes it in pieces: feed gathers the unfinished line,
 * end_line keeps or counts it, and finish closes the last line and hands over the result.
 * parse_tabbed then works on a single line and leaves its second field to parse_number.
 */
#include "redundancy/text_lines.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "base/log.h"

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
    // Steps over the line end, so "a\n" gives one line and "a\n\nb" gives three, the middle one
    // empty.
    start = end + 1;
  }
  return lines;
}

void LineSplitter::feed(std::string_view piece) {
  while (!piece.empty()) {
    const size_t end = piece.find('\n');
    const std::string_view part = piece.substr(0, end);
    // One byte more than a line may hold leaves room for a "\r" before the line end.
    if (!overlong_ && current_.size() + part.size() <= kMaxLineBytes + 1) {
      current_.append(part);
    } else {
      // From here to the next line end every part is dropped, so a huge line costs no memory and
      // adds just one to the count.
      overlong_ = true;
      current_.clear();
    }
    if (end == std::string_view::npos) return;
    end_line();
    piece.remove_prefix(end + 1);
  }
}

void LineSplitter::end_line() {
  if (!current_.empty() && current_.back() == '\r') current_.pop_back();
  // The size is tested again without the "\r": 4097 bytes ending in "\r" are kept as 4096, 4097
  // other bytes are skipped.
  if (overlong_ || current_.size() > kMaxLineBytes) {
    ++read_.skipped;
  } else {
    // The extra byte charges for empty lines too, so a text of nothing but line ends also reaches
    // the limit.
    kept_bytes_ += current_.size() + 1;
    if (kept_bytes_ > kMaxKeptBytes) {
      throw std::length_error("more than " + std::to_string(kMaxKeptBytes) + " bytes of lines");
    }
    read_.lines.push_back(std::move(current_));
  }
  current_.clear();
  overlong_ = false;
}

BoundedLines LineSplitter::finish() {
  // Call once, after the last piece: the result is moved out and kept_bytes_ is not reset.
  if (!current_.empty() || overlong_) end_line();
  return std::move(read_);
}

BoundedLines split_bounded(std::string_view text) {
  LineSplitter splitter;
  splitter.feed(text);
  return splitter.finish();
}

void say_skipped(const BoundedLines& read, const std::string& name) {
  if (read.skipped == 0) return;
  say(Severity::warning, "left out " + std::to_string(read.skipped) +
                             (read.skipped == 1 ? " line" : " lines") + " longer than " +
                             std::to_string(kMaxLineBytes) + " bytes in " + name);
}

std::optional<double> parse_number(const std::string& text) {
  const char* begin = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  if (*begin == '\0') return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  // Text left after the number refuses the whole field: " 12.5 " gives 12.5, "12.5x" gives
  // nullopt.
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
