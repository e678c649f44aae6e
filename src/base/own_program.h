// The running program's own file, and the folder its shared files (the pages under gui/) are
// installed in. Linux installs the program as <prefix>/bin/halvane and its files under
// <prefix>/share/halvane; on Windows the files sit beside halvane.exe, as the zip unpacks them.
#pragma once

#include <filesystem>

namespace halvane {

// The program file of this process, empty when the system cannot tell.
std::filesystem::path own_program_file();
// Where the installed layout puts the program's shared files, empty when the program file is
// not known. Whether the folder exists is the caller's to check.
std::filesystem::path installed_files_folder();

}  // namespace halvane
