#include <windows.h>

#include <string>

#include "base/own_program.h"

namespace halvane {

std::filesystem::path own_program_file() {
  std::wstring path(MAX_PATH, L'\0');
  // A path longer than the buffer comes back cut to its size: try again with a larger one.
  while (path.size() <= 32768) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
  return {};
}

std::filesystem::path installed_files_folder() {
  const auto program = own_program_file();
  if (program.empty()) return {};
  return program.parent_path();
}

}  // namespace halvane
