/*
 * Wraps POSIX file calls so that a failure comes back as an errno value, with 0 for success;
 * open_file() instead returns -1 and leaves errno set. Opening and both write loops retry after a
 * signal interrupts them. The file flush, rename and mode helpers make one call each, and
 * flush_directory() reports nothing.
 */
#include "base/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace halvane {

int open_file(const std::string& path, int flags, unsigned mode, bool no_wait) {
  flags |= O_CLOEXEC;
  if (no_wait) flags |= O_NONBLOCK;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int write_fully(int fd, std::string_view text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write the rest follows: 4 of 10 bytes taken leaves 6, starting 4 further on.
    data += written;
    left -= static_cast<size_t>(written);
  }
  return 0;
}

int write_fully_at(int fd, std::string_view text, std::uint64_t offset) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::pwrite(fd, data, left, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    data += written;
    left -= static_cast<size_t>(written);
    // pwrite() does not move the file position, so the offset has to advance here.
    offset += static_cast<std::uint64_t>(written);
  }
  return 0;
}

int flush_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int flush_file_data(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

void flush_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

int replace_file(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int set_file_mode(int fd, unsigned mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

}  // namespace halvane
