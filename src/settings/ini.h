// The INI dialect of every .cfg file.
//
// "[section]" header lines, "key = value" or "key: value" lines, whole-line comments starting
// with ';' or '#', blanks around keys and values removed, values continued on lines indented
// deeper than their key. Key names are compared without regard to case and kept in lower case;
// section names are compared exactly. A section named DEFAULT supplies defaults to every other
// section. A section or key that occurs twice, or a key line before any section header, makes
// the whole parse fail with an IniError naming the line. '%' starts an interpolation: "%%" is a
// literal percent, "%(name)s" the value of another key of the same section or of DEFAULT, and
// a lone '%' is refused when the value is read interpolated and when it is set. References
// nest at most ten deep, and an interpolated value that grows beyond 1 MiB is refused.
//
// A UTF-8 byte-order mark at the start of a file (as Windows editors save it) is ignored; files
// are written without one.
//
// Writing produces per section its header, one "key = value" line per key and a blank line;
// comments are not written back. Two documents are equal when they hold the same sections, in
// any order, with the same keys and raw values.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvane {

class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IniDocument {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;  // key (lower case), raw value

  // Parses text; `source` names the file in error messages. Throws IniError.
  static IniDocument parse(const std::string& text, const std::string& source = "<string>");
  // Reads and parses a file. A missing file gives an empty document when missing_ok, else
  // throws IniError.
  static IniDocument read_file(const std::string& path, bool missing_ok = false);

  // Section names in file order, DEFAULT excluded.
  std::vector<std::string> sections() const;
  bool has_section(const std::string& section) const;
  // Adds an empty section at the end; throws IniError when it exists (or is DEFAULT).
  void add_section(const std::string& section);
  void remove_section(const std::string& section);

  // Keys of a section in order, followed by DEFAULT keys it does not override.
  std::vector<std::string> keys(const std::string& section) const;
  bool has_key(const std::string& section, const std::string& key) const;

  // The stored text, with DEFAULT as fallback; nullopt when absent (or no such section).
  std::optional<std::string> get_raw(const std::string& section, const std::string& key) const;
  // The interpolated value; nullopt when absent. Throws IniError on a lone '%', an unknown
  // reference or a reference loop.
  std::optional<std::string> get(const std::string& section, const std::string& key) const;

  // Sets a key (kept in place when present, else appended). Throws IniError when the section
  // does not exist or the value holds a lone '%'.
  void set(const std::string& section, const std::string& key, const std::string& value);

  // The section's own entries in order (no DEFAULT fallback).
  const Entries& entries(const std::string& section) const;

  std::string to_string() const;
  // Writes to a temporary file beside `path` and renames it into place. `mode` is applied to
  // the file before the rename.
  void write_file(const std::string& path, unsigned mode = 0644) const;

  bool operator==(const IniDocument& other) const;

 private:
  // The section's entries (not DEFAULT's), or null. Looked up through `index_`, so that a file of
  // many sections loads in time proportional to its size.
  const Entries* find_section(const std::string& section) const;
  Entries* find_section(const std::string& section);
  void rebuild_index();

  Entries defaults_;
  std::vector<std::pair<std::string, Entries>> sections_;
  std::unordered_map<std::string, std::size_t> index_;  // section name -> place in sections_
};

// Writes `text` to a temporary file beside `path` and renames it into place (as
// IniDocument::write_file does); for files that carry more than a document, such as a comment
// line in front. Throws std::system_error.
void write_text_file(const std::string& path, const std::string& text, unsigned mode = 0644);

// The text without a leading UTF-8 byte-order mark.
std::string_view without_utf8_bom(std::string_view text);

// Lower-cases ASCII letters.
std::string ini_lower(std::string text);

// The section header lines (a line that starts with '[' once its blanks are removed, taken
// without those blanks) that occur more than once in text, in the order of first occurrence.
// The parse refuses such a file; the tone loaders name them to the operator first.
std::vector<std::string> repeated_headers(const std::string& text);

}  // namespace halvane
