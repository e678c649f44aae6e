#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace halvane {
namespace {

// A name no other writer in this or another process picks at the same time.
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
  std::string name = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1));
  return target.parent_path() / name;
}

// Owns the temporary until it has been renamed into place.
struct Temporary {
  std::filesystem::path name;
  int fd = -1;
  bool renamed = false;
  explicit Temporary(std::filesystem::path n) : name(std::move(n)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (fd >= 0) ::close(fd);
    if (!renamed) ::unlink(name.c_str());
  }
};

}  // namespace

std::optional<std::system_error> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       std::optional<unsigned> mode) {
  auto failure = [&](const char* what) {
    return std::system_error(errno, std::generic_category(),
                             std::string(what) + " '" + path.string() + "'");
  };
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  Temporary temp(temporary_beside(path));
  // Created with the final mode, so a secret is never readable by others, not even briefly.
  temp.fd = ::open(temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                   static_cast<mode_t>(mode.value_or(0666)));
  if (temp.fd < 0) {
    temp.renamed = true;  // nothing to remove
    return failure("cannot create a temporary file to write");
  }
  if (mode && ::fchmod(temp.fd, static_cast<mode_t>(*mode)) != 0) {
    return failure("cannot set the mode of");
  }
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(temp.fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("cannot write");
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(temp.fd) != 0) return failure("cannot flush");
  const int closing = temp.fd;
  temp.fd = -1;
  if (::close(closing) != 0) return failure("cannot close");
  if (::rename(temp.name.c_str(), path.c_str()) != 0) return failure("cannot replace");
  temp.renamed = true;

  // Makes the rename itself durable; a failure here leaves a complete file either way.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

void write_file_atomically_or_throw(const std::filesystem::path& path, std::string_view bytes,
                                    std::optional<unsigned> mode) {
  if (auto error = write_file_atomically(path, bytes, mode)) throw *error;
}

}  // namespace halvane
