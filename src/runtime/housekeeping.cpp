#include "runtime/housekeeping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/fd_io.h"
#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"

namespace halvane {
namespace {

constexpr double kMaxFileAge = 2592000.0;  // 30 days
constexpr double kMaxLogAge = 86400.0;     // one day

// The SFTP host-key cache lives in the log directory but is no log: it pins each server's key,
// and without it the next connection would trust any key and send the password to it.
constexpr const char* kHostKeyCache = "known_hosts";

std::filesystem::filesystem_error fs_error(const std::string& what,
                                           const std::filesystem::path& path, int error) {
  return std::filesystem::filesystem_error(what, path,
                                           std::error_code(error, std::generic_category()));
}

// Deletes every plain file in `directory` last modified more than 30 days before `now`, but
// for the file named `keep` (when given).
// The entry's time is read first (following a symbolic link, whose own entry is what gets
// deleted); directories and other kinds are left alone. An entry that cannot be read or
// removed (a dangling link, a file of another owner) is skipped with a line, so that one bad
// entry never keeps the rest of the directory from being cleaned.
void delete_old_entries(const std::filesystem::path& directory, double now,
                        const std::string& keep = "") {
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::filesystem::path& path = entry.path();
    if (!keep.empty() && path.filename() == keep) continue;
    try {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0)
        throw fs_error("cannot read modification time", path, errno);
      double mtime = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
      if (now - mtime > kMaxFileAge && S_ISREG(info.st_mode)) {
        std::filesystem::remove(path);
      }
    } catch (const std::exception& e) {
      print_trace("delete_old_files", e);
      say(Severity::warning,
          "housekeeping skipped " + path.string() + " and goes on with the other files");
    }
  }
}

// The start time written into the current log file's name.
double log_start_time(const std::string& logfilename) {
  std::string name = std::filesystem::path(logfilename).filename().string();
  const std::string prefix = "log_";
  const std::string suffix = ".txt";
  if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    throw std::invalid_argument("log file name has no date-time: \"" + logfilename + "\"");
  }
  return parse_log_stamp(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// An open file descriptor, closed when it goes out of scope.
struct Fd {
  int fd;
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports a failed close (the last chance to see a write error).
  void close_checked(const std::filesystem::path& path) {
    int descriptor = fd;
    fd = -1;
    if (::close(descriptor) != 0 && errno != EINTR) throw fs_error("cannot write", path, errno);
  }
};

void write_all(int fd, const std::string& text, const std::filesystem::path& path) {
  if (const int error = write_fully(fd, text); error != 0)
    throw fs_error("cannot write", path, error);
}

}  // namespace

void delete_old_files(double now, const HousekeepingDirs& dirs) {
  try {
    delete_old_entries(dirs.logfiles, now, kHostKeyCache);

    if (Logger::installed()) {
      double started = log_start_time(Logger::logfilename());
      if (now - started > kMaxLogAge) Logger::start_new_file(now);
    }

    delete_old_entries(dirs.audio, now);
  } catch (const std::exception& e) {
    print_trace("delete_old_files", e);
  }
}

void write_heartbeat(double now, const std::filesystem::path& logfiles) {
  try {
    std::filesystem::path target = logfiles / "heartbeat.log";
    std::filesystem::path temp = logfiles / "heartbeat.log.tmp";
    {
      Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (file.fd < 0) throw fs_error("cannot create", temp, errno);
      try {
        write_all(file.fd, format_decimal(now), temp);
        file.close_checked(temp);
      } catch (...) {
        ::unlink(temp.c_str());
        throw;
      }
    }
    std::filesystem::rename(temp, target);
  } catch (const std::exception& e) {
    print_trace("write_heartbeat", e);
  }
}

}  // namespace halvane
