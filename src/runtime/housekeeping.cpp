#include "runtime/housekeeping.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/atomic_file.h"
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
      std::error_code error;
      const auto written = std::filesystem::last_write_time(path, error);
      if (error)
        throw std::filesystem::filesystem_error("cannot read modification time", path, error);
      const double mtime =
          std::chrono::duration<double>(std::chrono::file_clock::to_sys(written).time_since_epoch())
              .count();
      if (now - mtime > kMaxFileAge && std::filesystem::is_regular_file(path)) {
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
    write_file_atomically_or_throw(logfiles / "heartbeat.log", format_decimal(now));
  } catch (const std::exception& e) {
    print_trace("write_heartbeat", e);
  }
}

}  // namespace halvane
