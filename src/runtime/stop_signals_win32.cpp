#include <windows.h>

#include <atomic>

#include "runtime/stop_signals.h"

namespace halvane {
namespace {

HANDLE stop_event = nullptr;  // set by the handler, made once before threads start
std::atomic<DWORD> stop_kind{0};

BOOL WINAPI on_console_event(DWORD kind) {
  stop_kind.store(kind);
  ::SetEvent(stop_event);
  if (kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT) return TRUE;
  // Windows ends the process when this returns: the orderly exit ends it first.
  ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void prepare_stop_signals() {
  stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop_event != nullptr) ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::string wait_for_stop_signal() {
  if (stop_event == nullptr || ::WaitForSingleObject(stop_event, INFINITE) != WAIT_OBJECT_0) {
    return {};
  }
  switch (stop_kind.load()) {
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "console close";
    case CTRL_LOGOFF_EVENT:
      return "log-off";
    default:
      return "shut-down";
  }
}

}  // namespace halvane
