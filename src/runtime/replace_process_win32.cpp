#include <windows.h>

#include <cerrno>

#include "base/win32_text.h"
#include "runtime/replace_process.h"

namespace halvane {
namespace {

std::wstring own_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

void replace_process(const std::vector<std::string>& argv, const std::vector<std::string>& envp) {
  std::wstring environment;
  for (const std::string& var : envp) {
    environment += widen(var);
    environment.push_back(L'\0');
  }
  environment.push_back(L'\0');
  const std::wstring program = own_executable();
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
