// What a helper server stored as one JSON file per record (each written to a temporary name and
// renamed, so every *.json file is whole): the records, in the order of the file names.
#pragma once

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/text.h"

namespace halvane::test_support {

inline std::vector<nlohmann::json> read_json_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::exists(dir)) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<nlohmann::json> records;
  for (const auto& f : files) records.push_back(nlohmann::json::parse(read_text(f)));
  return records;
}

}  // namespace halvane::test_support
