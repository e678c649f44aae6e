#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/fd_io.h"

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
    std::error_code ignored;
    if (!renamed) std::filesystem::remove(name, ignored);
  }
};

}  // namespace

std::optional<std::system_error> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       std::optional<unsigned> mode) {
  auto failure = [&](const char* what, int error = errno) {
    return std::system_error(error, std::generic_category(),
                             std::string(what) + " '" + path.string() + "'");
  };
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  Temporary temp(temporary_beside(path));
  // Created with the final mode, so a secret is never readable by others, not even briefly.
  temp.fd = open_file(temp.name.string(), O_WRONLY | O_CREAT | O_EXCL, mode.value_or(0666));
  if (temp.fd < 0) {
    temp.renamed = true;  // nothing to remove
    return failure("cannot create a temporary file to write");
  }
  if (mode) {
    if (const int error = set_file_mode(temp.fd, *mode); error != 0) {
      return failure("cannot set the mode of", error);
    }
  }
  if (const int error = write_fully(temp.fd, bytes); error != 0) {
    return failure("cannot write", error);
  }
  if (const int error = flush_file(temp.fd); error != 0) return failure("cannot flush", error);
  const int closing = temp.fd;
  temp.fd = -1;
  if (::close(closing) != 0) return failure("cannot close");
  if (const int error = replace_file(temp.name.string(), path.string()); error != 0) {
    return std::system_error(error, std::generic_category(),
                             "cannot replace '" + path.string() + "'");
  }
  temp.renamed = true;

  // Makes the rename itself durable; a failure here leaves a complete file either way.
  flush_directory(dir.string());
  return std::nullopt;
}

void write_file_atomically_or_throw(const std::filesystem::path& path, std::string_view bytes,
                                    std::optional<unsigned> mode) {
  if (auto error = write_file_atomically(path, bytes, mode)) throw *error;
}

}  // namespace halvane
