// Windows builds only: UTF-8 text to the UTF-16 the Win32 calls take, and a command line quoted
// the way the C runtime (CommandLineToArgvW) splits it back into the same arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvane {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
// Appends one argument to a command line, quoted where it needs to be.
void append_quoted(std::wstring& line, const std::wstring& arg);
// Throws ProcessError on an empty list or an empty program name.
std::wstring command_line(const std::vector<std::string>& argv);

}  // namespace halvane
