/*
 * Resolves the /proc/self/exe link and derives the shared folder from the path it gives.
 */
#include "base/own_program.h"

namespace halvane {

std::filesystem::path own_program_file() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return program;
}

std::filesystem::path installed_files_folder() {
  const auto program = own_program_file();
  if (program.empty()) return {};
  // From /usr/bin/halvane, the two parent steps leave /usr.
  return program.parent_path().parent_path() / "share" / "halvane";
}

}  // namespace halvane
