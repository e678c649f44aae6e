// Whether the test program runs under Wine, for the few things Wine does not do as Windows does:
// its C runtime takes the standard offset from TZ but not the daylight-saving dates of its
// "NAME[+-]hh[:mm]DST" form, so summer times read as standard time there, where Windows moves
// them by the hour.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace halvane::test_support {

inline bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace halvane::test_support
