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
      return EACCES;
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
  // Only the owner's write bit means anything here: without it the file is read-only.
  const int permission = (mode & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  return ::_wopen(widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, permission);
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
int set_file_mode(int /*fd*/, unsigned /*mode*/) { return 0; }

}  // namespace halvane
