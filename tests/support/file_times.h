// Sets a file's or a directory's modification time to whole seconds since 1970. POSIX sets it
// through utimes; on Windows the C runtime's utime cannot open a directory, so the time is set on
// a handle opened for backup semantics, which directories allow.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/time.h>
#endif

#include <cmath>
#include <cstdint>
#include <filesystem>

namespace halvane::test_support {

// True when the time was set.
inline bool set_mtime(const std::filesystem::path& path, double when) {
  const auto seconds = static_cast<int64_t>(std::floor(when));
#ifdef _WIN32
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // FILETIME counts 100 ns steps from 1601-01-01, 11644473600 s before 1970.
  const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool set = SetFileTime(file, nullptr, &time, &time) != 0;
  CloseHandle(file);
  return set;
#else
  struct timeval times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_usec = 0;
  times[1] = times[0];
  return ::utimes(path.c_str(), times) == 0;
#endif
}

}  // namespace halvane::test_support
