/*
 * Starts a second process of the same executable with the given arguments and environment, then
 * ends this one; a failure to start it sets errno and returns to the caller.
 */
#include <windows.h>

#include <cerrno>

#include "base/own_program.h"
#include "base/win32_text.h"
#include "runtime/replace_process.h"

namespace halvane {

void replace_process(const std::vector<std::string>& argv, const std::vector<std::string>& envp) {
  std::wstring environment;
  for (const std::string& var : envp) {
    environment += widen(var);
    environment.push_back(L'\0');
  }
  // An empty string ends the block: A=1 and B=2 become A=1, null, B=2, null, null.
  environment.push_back(L'\0');
  const std::wstring program = own_program_file().wstring();
  std::wstring line;
  try {
    line = command_line(argv);
  } catch (...) {
    errno = EINVAL;
    return;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // An empty path is refused before CreateProcessW is called.
  if (program.empty() ||
      !::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &info)) {
    errno = ENOEXEC;
    return;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  ::TerminateProcess(::GetCurrentProcess(), 0);
}

}  // namespace halvane
