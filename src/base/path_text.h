// A path as the UTF-8 text the program's strings hold. std::filesystem::path::string() gives
// the system's narrow encoding, which on Windows is the ANSI code page, not UTF-8.
#pragma once

#include <filesystem>
#include <string>

namespace halvane {

inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

}  // namespace halvane
