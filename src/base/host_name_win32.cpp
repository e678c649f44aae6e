/*
 * Fetches the DNS host name as wide text and returns it narrowed.
 */
#include <windows.h>

#include "base/host_name.h"
#include "base/win32_text.h"

namespace halvane {

std::string host_name() {
  wchar_t host[256] = {};
  DWORD size = 256;
  // On success size becomes the length without the terminator.
  if (!::GetComputerNameExW(ComputerNameDnsHostname, host, &size)) return {};
  return narrow(std::wstring_view(host, size));
}

}  // namespace halvane
