#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/fd_io.h"
#include "base/win32_text.h"

namespace halvane {
namespace {

// The errno closest to a Win32 failure, for callers that report errno texts.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

}  // namespace

int open_file(const std::string& path, int flags, unsigned mode, bool /*no_wait*/) {
  // Opened through CreateFileW rather than _wopen so that others may rename or delete the file
  // while it is open (FILE_SHARE_DELETE), as on POSIX: a file replaced by a rename (config.cfg
  // saved) is not refused because a reader has it open at that moment.
  const int access = flags & (_O_RDONLY | _O_WRONLY | _O_RDWR);
  const DWORD rights = access == _O_RDWR     ? (GENERIC_READ | GENERIC_WRITE)
                       : access == _O_WRONLY ? GENERIC_WRITE
                                             : GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & _O_CREAT) != 0) {
    disposition = (flags & _O_EXCL) != 0    ? CREATE_NEW
                  : (flags & _O_TRUNC) != 0 ? CREATE_ALWAYS
                                            : OPEN_ALWAYS;
  } else if ((flags & _O_TRUNC) != 0) {
    disposition = TRUNCATE_EXISTING;
  }
  // Only the owner's write bit means anything here: without it a new file is read-only.
  const DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // Not inheritable: no security attributes.
  HANDLE file = ::CreateFileW(widen(path).c_str(), rights,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, attributes, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    errno = errno_of(::GetLastError());
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file),
                                   (flags & _O_APPEND) | (access == _O_RDONLY ? _O_RDONLY : 0));
  if (fd < 0) {
    const int error = errno;
    ::CloseHandle(file);
    errno = error;
  }
  return fd;
}

int write_fully(int fd, std::string_view text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(left, INT_MAX));
    const int written = ::_write(fd, data, chunk);
    if (written < 0) return errno;
    data += written;
    left -= static_cast<size_t>(written);
  }
  return 0;
}

int write_fully_at(int fd, std::string_view text, std::uint64_t offset) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return EBADF;
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, INT_MAX));
    DWORD written = 0;
    if (!::WriteFile(handle, data, chunk, &written, &at)) return errno_of(::GetLastError());
    if (written == 0) return EIO;
    data += written;
    left -= written;
    offset += written;
  }
  return 0;
}

int flush_file(int fd) { return ::_commit(fd) == 0 ? 0 : errno; }

int flush_file_data(int fd) { return flush_file(fd); }

// NTFS journals its directory entries; a rename needs no flush of the folder.
void flush_directory(const std::string& /*directory*/) {}

// NTFS keeps access in the folder's access list, which the file inherits.
int replace_file(const std::string& from, const std::string& to) {
  const std::wstring source = widen(from), target = widen(to);
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    const DWORD error = ::GetLastError();
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held || attempt == 50) return errno_of(error);
    ::Sleep(20);
  }
}

int set_file_mode(int /*fd*/, unsigned /*mode*/) { return 0; }

}  // namespace halvane
