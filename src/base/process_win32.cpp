// Starting external programs on Windows: the counterpart of process.cpp, chosen by CMake.
//
// Programs start through CreateProcessW from a command line quoted the way the C runtime splits
// it again, found through PATH by the system's own search; every child starts without a console
// window (CREATE_NO_WINDOW), standard input from NUL and no handle inherited beyond its three
// standard ones. The operator's commands go through the system command interpreter (cmd.exe /c).
// A process handle is closed once nobody waits for it, so nothing is left behind.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/process.h"
#include "base/win32_text.h"

namespace halvane {
namespace {

std::string last_error_text() {
  const DWORD code = ::GetLastError();
  char* text = nullptr;
  const DWORD size = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = size > 0 ? std::string(text, size) : "error " + std::to_string(code);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message;
}

// The environment block for a child: this process's environment without its own variables.
std::wstring environment_block() {
  std::wstring block;
  for (char* entry : child_environment()) {
    if (entry == nullptr) break;
    block += widen(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// An inheritable handle on NUL for reading or writing.
Handle null_device(bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle =
      ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw ProcessError("cannot open NUL: " + last_error_text());
  return Handle(handle);
}

// An inheritable copy of this process's standard handle, or NUL when it has none (a program
// started without a console).
Handle inheritable_standard(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return null_device(true);
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return null_device(true);
  }
  return Handle(copy);
}

// Starts the command line as a clean child without a console window and returns its process
// handle. `quiet` discards its standard output and error.
Handle start_child(std::wstring line, bool quiet) {
  Handle input = null_device(false);
  Handle output = quiet ? null_device(true) : inheritable_standard(STD_OUTPUT_HANDLE);
  Handle error = quiet ? null_device(true) : inheritable_standard(STD_ERROR_HANDLE);
  HANDLE inherited[] = {input.get(), output.get(), error.get()};

  // Only the three standard handles are inherited: a long-running command must not hold the
  // GUI's listening socket or a transfer's connection.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    throw ProcessError("cannot prepare process start: " + last_error_text());
  }
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&::DeleteProcThreadAttributeList)> guard(
      attributes, &::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof(inherited), nullptr, nullptr)) {
    throw ProcessError("cannot prepare process start: " + last_error_text());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = error.get();
  startup.lpAttributeList = attributes;

  std::wstring environment = environment_block();
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(
          nullptr, line.data(), nullptr, nullptr, TRUE,
          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
          environment.data(), nullptr, &startup.StartupInfo, &info)) {
    throw ProcessError("cannot start " + narrow(line).substr(0, 200) + ": " + last_error_text());
  }
  ::CloseHandle(info.hThread);
  return Handle(info.hProcess);
}

// Waits at most `milliseconds` (INFINITE: without a limit); returns the exit status, or -1
// when the limit ran out.
int wait_for(HANDLE process, DWORD milliseconds) {
  const DWORD result = ::WaitForSingleObject(process, milliseconds);
  if (result == WAIT_TIMEOUT) return -1;
  if (result != WAIT_OBJECT_0) {
    throw ProcessError("cannot wait for process: " + last_error_text());
  }
  DWORD status = 0;
  if (!::GetExitCodeProcess(process, &status)) {
    throw ProcessError("cannot read exit status: " + last_error_text());
  }
  return static_cast<int>(status);
}

// The system command interpreter: %ComSpec%, else cmd.exe in the system directory.
std::wstring command_interpreter() {
  if (const wchar_t* comspec = ::_wgetenv(L"ComSpec"); comspec != nullptr && *comspec != 0) {
    return comspec;
  }
  wchar_t directory[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return L"cmd.exe";
  return std::wstring(directory, length) + L"\\cmd.exe";
}

class SystemLauncher final : public ProcessLauncher {
 public:
  int run(const std::vector<std::string>& argv) override {
    Handle process = start_child(command_line(argv), /*quiet=*/false);
    return wait_for(process.get(), INFINITE);
  }

  void start_shell(const std::string& command) override {
    // cmd.exe /s /c "..." takes everything between the first and the last quote as the
    // command, as the operator wrote it; the handle is closed at once, the command runs on.
    std::wstring line;
    append_quoted(line, command_interpreter());
    line += L" /d /s /c \"" + widen(command) + L"\"";
    start_child(std::move(line), /*quiet=*/false);
  }
};

}  // namespace

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// One argument quoted so that CommandLineToArgvW and the C runtime give it back unchanged:
// backslashes double only before a quote or the closing quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
  return narrow;
}

std::wstring command_line(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) throw ProcessError("no program to run");
  std::wstring line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, widen(arg));
  }
  return line;
}

ProcessLauncher& system_launcher() {
  static SystemLauncher launcher;
  return launcher;
}

std::string_view interpreter_special_characters() { return "%^!"; }

int run_with_limit(const std::vector<std::string>& argv, double limit_seconds) {
  Handle process = start_child(command_line(argv), /*quiet=*/true);
  const double milliseconds = std::clamp(limit_seconds * 1000.0, 0.0, 4.0e9);
  const int status = wait_for(process.get(), static_cast<DWORD>(milliseconds));
  if (status != -1) return status;
  ::TerminateProcess(process.get(), 1);
  wait_for(process.get(), INFINITE);
  return -1;
}

}  // namespace halvane
