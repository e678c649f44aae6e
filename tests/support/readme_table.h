// The project's own files as the tests read them: a source file by its path in the tree, and
// the key tables of a README section. A test that uses it defines HALVANE_SOURCE_DIR.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/text.h"

namespace halvane::test_support {

inline std::string source_file(const std::string& name) {
  return read_text(std::string(HALVANE_SOURCE_DIR) + "/" + name);
}

// The rows of the "| Key |" Markdown tables between the heading line `heading` and the next
// heading of its level: key (without its backticks; a row of several keys gives each) -> the
// cells after it.
inline std::map<std::string, std::vector<std::string>> readme_table(const std::string& heading) {
  const std::string readme = source_file("README.md");
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream in(readme.substr(readme.find(heading + "\n")));
  std::string line;
  std::getline(in, line);  // the heading
  bool key_table = false;  // inside a table headed "| Key |"
  while (std::getline(in, line) && line.rfind("### ", 0) != 0) {
    if (line.rfind("| `", 0) != 0) {
      if (line.rfind("| ", 0) == 0) key_table = line.rfind("| Key |", 0) == 0;
      continue;
    }
    if (!key_table) continue;
    std::vector<std::string> cells;
    std::size_t start = 1;
    // Cells split at " | "; an escaped "\|" inside a cell is not a split.
    for (std::size_t at = line.find(" | ", start); at != std::string::npos;
         at = line.find(" | ", start)) {
      cells.push_back(line.substr(start + (line[start] == ' '), at - start - (line[start] == ' ')));
      start = at + 2;
    }
    const std::string keys = cells.at(0).substr(1, cells.at(0).size() - 2);
    std::size_t from = 0;
    for (std::size_t at = keys.find("`, `"); from != std::string::npos;
         from = at == std::string::npos ? at : at + 4, at = keys.find("`, `", from)) {
      rows[keys.substr(from, at - from)] = std::vector<std::string>(cells.begin() + 1, cells.end());
    }
  }
  return rows;
}

// The README section under `heading` names every key of the table, with the kind and default
// that kind_of(entry) and default_of(entry) give, and no key the table lacks.
template <class Entry, class KindOf, class DefaultOf>
void expect_readme_matches(const std::string& heading, const std::vector<Entry>& table,
                           KindOf kind_of, DefaultOf default_of) {
  const auto rows = readme_table(heading);
  ASSERT_FALSE(rows.empty()) << heading;
  std::set<std::string> table_keys;
  for (const Entry& entry : table) {
    SCOPED_TRACE(entry.key);
    table_keys.insert(entry.key);
    const auto row = rows.find(entry.key);
    ASSERT_NE(row, rows.end()) << "missing from the README";
    EXPECT_EQ(row->second.at(0), kind_of(entry));
    EXPECT_EQ(row->second.at(1), default_of(entry));
  }
  for (const auto& [key, cells] : rows) EXPECT_TRUE(table_keys.count(key)) << key;
}

}  // namespace halvane::test_support
