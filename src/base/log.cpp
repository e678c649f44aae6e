#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/format.h"

namespace halvane {
namespace {

// Everything the tee knows, guarded by one mutex that is also held for each whole write, so
// that lines from different threads never mix and a write never sees a half-switched name.
struct TeeState {
  std::mutex mutex;
  bool installed = false;
  std::filesystem::path directory;
  std::string filename;
  // Set after a failed append has been noted on the terminal; cleared by the next success.
  bool failure_noted = false;
};

TeeState& tee() {
  static TeeState state;
  return state;
}

void write_terminal(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Appends text to the file, creating it when missing. Returns 0 or the errno of the failure.
int append_file(const std::string& filename, std::string_view text) {
  int fd;
  do {
    fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int error = 0;
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

}  // namespace

void say(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  say_raw(text);
}

void say_raw(std::string_view text) {
  TeeState& state = tee();
  std::lock_guard lock(state.mutex);
  write_terminal(text);
  if (!state.installed || text.empty()) return;
  int error = append_file(state.filename, text);
  if (error == 0) {
    state.failure_noted = false;
  } else if (!state.failure_noted) {
    // Terminal only: the log file is what failed. Said once until a write succeeds again.
    state.failure_noted = true;
    write_terminal("Log file " + state.filename + " cannot be written: " + std::strerror(error) +
                   "\n");
  }
}

void Logger::install(const std::filesystem::path& directory, double now) {
  std::string filename = name_for(directory, now);
  TeeState& state = tee();
  std::lock_guard lock(state.mutex);
  state.directory = directory;
  state.filename = std::move(filename);
  state.installed = true;
  state.failure_noted = false;
}

void Logger::uninstall() {
  TeeState& state = tee();
  std::lock_guard lock(state.mutex);
  state.installed = false;
  state.directory.clear();
  state.filename.clear();
  state.failure_noted = false;
}

bool Logger::installed() {
  TeeState& state = tee();
  std::lock_guard lock(state.mutex);
  return state.installed;
}

std::string Logger::logfilename() {
  TeeState& state = tee();
  std::lock_guard lock(state.mutex);
  return state.filename;
}

void Logger::start_new_file(double now) {
  TeeState& state = tee();
  std::lock_guard lock(state.mutex);
  if (!state.installed) return;
  state.filename = name_for(state.directory, now);
  state.failure_noted = false;
}

std::string Logger::name_for(const std::filesystem::path& directory, double now) {
  return (directory / ("log_" + log_stamp(now) + ".txt")).string();
}

}  // namespace halvane
