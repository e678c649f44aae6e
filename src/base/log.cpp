#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fd_io.h"
#include "base/format.h"

namespace halvane {
namespace {

// The terminal copies of the lines, written by a thread of their own so that no thread that
// logs (the main loop least of all) ever waits for a terminal that has stopped reading. The
// queue is bounded; lines beyond the bound are dropped from the terminal only, and a note with
// their count takes their place once there is room again. The writer and its thread live as
// long as the process: it is never destroyed, so its thread is never joined.
class TerminalWriter {
 public:
  explicit TerminalWriter(std::size_t max_bytes)
      : max_bytes_(max_bytes), thread_([this] { run(); }) {}

  void push(std::string_view text) {
    {
      std::lock_guard lock(mutex_);
      if (bytes_ + text.size() > max_bytes_) {
        ++dropped_;
        return;
      }
      if (dropped_ > 0) {
        std::string note = "[";
        note += std::to_string(dropped_);
        note +=
            " line(s) not shown on the terminal while it was not reading - the log file has "
            "them]\n";
        bytes_ += note.size();
        queue_.push_back(std::move(note));
        dropped_ = 0;
      }
      bytes_ += text.size();
      queue_.emplace_back(text);
    }
    wake_.notify_one();
  }

  // Waits until everything queued has been written, up to `seconds`.
  bool flush(double seconds) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [this] { return queue_.empty() && !writing_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      std::string text = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      // fd 1 directly, not through stdio, whose lock a stalled write would hold; a closed
      // terminal is given up on.
      write_fully(STDOUT_FILENO, text);
      lock.lock();
      writing_ = false;
      bytes_ -= text.size();
      if (queue_.empty()) idle_.notify_all();
    }
  }

  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  std::thread thread_;  // last: started once the members it uses exist
};

// Everything the tee knows, guarded by one mutex that is also held for each whole write, so
// that lines from different threads never mix and a write never sees a half-switched name.
struct TeeState {
  std::mutex mutex;
  bool installed = false;
  std::filesystem::path directory;
  std::string filename;
  // Set after a failed append has been noted on the terminal; cleared by the next success.
  bool failure_noted = false;
  // Once started, terminal copies go through the writer thread (never destroyed: it may be
  // blocked on the terminal when the process ends).
  TerminalWriter* writer = nullptr;
  // Terminal lines start with their syslog priority (journald reads it as the level).
  bool priority_prefixes = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    return stream != nullptr && *stream != '\0';
  }();
  // The terminal is at the start of a line (a raw write may end in the middle of one).
  bool line_start = true;
};

TeeState& tee() {
  static TeeState state;
  return state;
}

// Caller holds the tee's mutex.
void write_terminal(TeeState& state, std::string_view text, Severity severity) {
  std::string prefixed;
  if (state.priority_prefixes && !text.empty()) {
    const std::string prefix = "<" + std::to_string(static_cast<int>(severity)) + ">";
    for (char c : text) {
      if (state.line_start) prefixed += prefix;
      prefixed += c;
      state.line_start = c == '\n';
    }
    text = prefixed;
  }
  if (state.writer != nullptr) {
    state.writer->push(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

// Appends text to the file, creating it when missing. Returns 0 or the errno of the failure.
int append_file(const std::string& filename, std::string_view text) {
  const int fd = open_file(filename, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return errno;
  const int error = write_fully(fd, text);
  if (::close(fd) != 0 && error == 0 && errno != EINTR) return errno;
  return error;
}

}  // namespace

void say(std::string_view line) { say(Severity::info, line); }

void say(Severity severity, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  say_raw(severity, text);
}

void say_raw(std::string_view text) { say_raw(Severity::info, text); }

void say_raw(Severity severity, std::string_view text) {
  TeeState& state = tee();
  std::lock_guard lock(state.mutex);
  write_terminal(state, text, severity);
  if (!state.installed || text.empty()) return;
  int error = append_file(state.filename, text);
  if (error == 0) {
    state.failure_noted = false;
  } else if (!state.failure_noted) {
    // Terminal only: the log file is what failed. Said once until a write succeeds again.
    state.failure_noted = true;
    write_terminal(
        state, "Log file " + state.filename + " cannot be written: " + std::strerror(error) + "\n",
        Severity::warning);
  }
}

void Logger::start_terminal_writer(std::size_t max_bytes) {
  TeeState& state = tee();
  std::lock_guard lock(state.mutex);
  if (state.writer != nullptr) return;
  std::fflush(stdout);
  state.writer = new TerminalWriter(max_bytes);
}

bool Logger::flush_terminal(double seconds) {
  TerminalWriter* writer = nullptr;
  {
    TeeState& state = tee();
    std::lock_guard lock(state.mutex);
    writer = state.writer;
  }
  if (writer == nullptr) {
    std::fflush(stdout);
    return true;
  }
  return writer->flush(seconds);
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

void Logger::set_priority_prefixes(bool on) {
  TeeState& state = tee();
  std::lock_guard lock(state.mutex);
  state.priority_prefixes = on;
}

std::string Logger::name_for(const std::filesystem::path& directory, double now) {
  return (directory / ("log_" + log_stamp(now) + ".txt")).string();
}

}  // namespace halvane
