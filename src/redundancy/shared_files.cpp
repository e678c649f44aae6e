#include "redundancy/shared_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/atomic_file.h"
#include "base/fd_io.h"
#include "base/format.h"
#include "base/log.h"
#include "base/workers.h"
#include "delivery/ftp.h"
#include "delivery/sftp.h"
#include "delivery/transfer_error.h"
#include "redundancy/config.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

std::string limit_text(double limit) { return format_decimal(limit) + " seconds"; }

// A line splitter for a download that must end by `limit` seconds from now: past that the
// next piece ends the download.
ChunkSink bounded_sink(LineSplitter& lines, double limit) {
  return [&lines, deadline = Clock::now() + seconds(limit)](std::string_view piece) {
    lines.feed(piece);
    return Clock::now() < deadline;
  };
}

class FtpFiles : public SharedFiles {
 public:
  FtpFiles(FtpLogin login, double limit) : login_(std::move(login)), limit_(limit) {}
  BoundedLines fetch(const std::string& name) override {
    FtpConnection ftp(login_);
    LineSplitter lines;
    ftp.retrieve(name, bounded_sink(lines, limit_));
    return lines.finish();
  }
  void replace(const std::string& name, const std::string& content) override {
    FtpConnection ftp(login_);
    ftp.replace(name, content);
  }
  void append(const std::string& name, const std::string& line) override {
    FtpConnection ftp(login_);
    ftp.append(name, line);
  }
  bool clear(const std::string& tone_file, const std::string& hlv_file) override {
    FtpConnection ftp(login_);
    ftp.replace(tone_file, "");
    if (hlv_file.empty()) return false;
    auto names = ftp.list_names();
    if (std::find(names.begin(), names.end(), hlv_file) != names.end()) return false;
    ftp.store(hlv_file, "");
    return true;
  }
  bool ftp() const override { return true; }

 private:
  FtpLogin login_;
  double limit_;
};

class SftpFiles : public SharedFiles {
 public:
  SftpFiles(const RedundancyConfig& config, std::string known_hosts, double limit)
      : host_(config.ftp_server),
        username_(config.ftp_username),
        password_(config.ftp_password),
        options_{std::move(known_hosts)},
        limit_(limit) {}
  BoundedLines fetch(const std::string& name) override {
    auto sftp = connect();
    LineSplitter lines;
    sftp->read(name, bounded_sink(lines, limit_));
    return lines.finish();
  }
  void replace(const std::string& name, const std::string& content) override {
    connect()->replace(name, content);
  }
  void append(const std::string& name, const std::string& line) override {
    connect()->write(name, line, true);
  }
  bool clear(const std::string& tone_file, const std::string& hlv_file) override {
    auto sftp = connect();
    sftp->replace(tone_file, "");
    if (hlv_file.empty() || sftp->exists(hlv_file)) return false;
    sftp->write(hlv_file, "", false);
    return true;
  }

 private:
  std::unique_ptr<SftpConnection> connect() {
    return connect_sftp(host_, username_, password_, options_);
  }
  std::string host_, username_, password_;
  SftpOptions options_;
  double limit_;
};

[[noreturn]] void fail(const std::string& what, const std::string& name, int error) {
  throw std::system_error(error, std::generic_category(), what + " " + name);
}

// A local file opened without waiting: a FIFO opens at once (or fails when nobody reads it)
// and is then refused, like anything else that is not a regular file.
class LocalFile {
 public:
  LocalFile(const std::string& name, int flags) : name_(name) {
    fd_ = open_file(name, flags, 0666, /*no_wait=*/true);
    if (fd_ < 0) fail("cannot open", name, errno);
    struct stat info {};
    const int error = ::fstat(fd_, &info) != 0 ? errno : 0;
    if (error != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd_);
      if (error != 0) fail("cannot read", name, error);
      throw std::runtime_error(name + " is not a regular file");
    }
  }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads to the end, or until `sink` says stop.
  void read(const ChunkSink& sink) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read", name_, errno);
      if (n == 0) return;
      if (!sink(std::string_view(buffer.data(), static_cast<size_t>(n)))) {
        throw std::runtime_error("reading " + name_ + " was stopped");
      }
    }
  }
  // Writes all of `text` and closes, reporting a failed close (the last word on a write).
  void write_and_close(const std::string& text) {
    if (const int error = write_fully(fd_, text); error != 0) fail("cannot write", name_, error);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail("cannot write", name_, errno);
  }

 private:
  std::string name_;
  int fd_ = -1;
};

class LocalFiles : public SharedFiles {
 public:
  explicit LocalFiles(double limit) : limit_(limit) {}
  BoundedLines fetch(const std::string& name) override {
    LocalFile file(name, O_RDONLY);
    LineSplitter lines;
    file.read(bounded_sink(lines, limit_));
    return lines.finish();
  }
  void replace(const std::string& name, const std::string& content) override {
    write_file_atomically_or_throw(name, content);
  }
  void append(const std::string& name, const std::string& line) override {
    // One write of the whole line in append mode: lines of several instances never mix.
    LocalFile(name, O_WRONLY | O_CREAT | O_APPEND).write_and_close(line);
  }
  bool clear(const std::string& tone_file, const std::string& hlv_file) override {
    replace(tone_file, "");
    if (hlv_file.empty() || fs::exists(hlv_file)) return false;
    replace(hlv_file, "");
    return true;
  }

 private:
  double limit_;
};

// Workers whose caller gave up waiting and that still run.
std::atomic<int>& hanging_workers() {
  static std::atomic<int> count{0};
  return count;
}

class TimeLimitedFiles : public SharedFiles {
 public:
  TimeLimitedFiles(std::shared_ptr<SharedFiles> files, double limit)
      : files_(std::move(files)), limit_(limit) {}

  BoundedLines fetch(const std::string& name) override {
    return run<BoundedLines>("reading " + name,
                             [name](SharedFiles& files) { return files.fetch(name); });
  }
  void replace(const std::string& name, const std::string& content) override {
    run<bool>("replacing " + name, [name, content](SharedFiles& files) {
      files.replace(name, content);
      return true;
    });
  }
  void append(const std::string& name, const std::string& line) override {
    run<bool>("appending to " + name, [name, line](SharedFiles& files) {
      files.append(name, line);
      return true;
    });
  }
  bool clear(const std::string& tone_file, const std::string& hlv_file) override {
    return run<bool>("clearing " + tone_file, [tone_file, hlv_file](SharedFiles& files) {
      return files.clear(tone_file, hlv_file);
    });
  }
  bool ftp() const override { return files_->ftp(); }

 private:
  // Runs `work` on an owned worker that shares only `state` and the files with the caller, and
  // waits for it at most the limit.
  template <class T>
  T run(const std::string& what, std::function<T(SharedFiles&)> work) {
    struct State {
      std::mutex lock;
      std::condition_variable finished;
      bool done = false;
      bool abandoned = false;
      std::optional<T> value;
      std::exception_ptr error;
    };
    if (hanging_workers().load() >= kMaxHangingOperations) {
      throw TransferError(TransferError::Stage::Transfer,
                          what + " not tried: earlier shared-file operations still hang");
    }
    auto state = std::make_shared<State>();
    workers_.start(what, [state, files = files_, work = std::move(work)] {
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value = work(*files);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> hold(state->lock);
      state->value = std::move(value);
      state->error = std::move(error);
      state->done = true;
      if (state->abandoned) hanging_workers().fetch_sub(1);
      state->finished.notify_all();
    });
    std::unique_lock<std::mutex> hold(state->lock);
    if (!state->finished.wait_for(hold, seconds(limit_), [&] { return state->done; })) {
      state->abandoned = true;
      hanging_workers().fetch_add(1);
      throw TransferError(TransferError::Stage::Transfer,
                          what + " gave no answer within " + limit_text(limit_));
    }
    // The error is moved out, so that the exception is owned by this thread alone: the worker
    // may free the state later, and it must not be the one that frees the exception.
    if (std::exception_ptr error = std::move(state->error)) std::rethrow_exception(error);
    return std::move(*state->value);
  }

  std::shared_ptr<SharedFiles> files_;
  double limit_;
  // Last: joined before the members above are gone. A worker may hang in a call that nothing
  // interrupts (open() on a hung network share), so destruction waits for the running ones at
  // most 2 s and then leaves the rest running with a line naming them: each holds its own
  // copies of all it uses.
  WorkerSet workers_{"shared files", 2.0};
};

}  // namespace

std::unique_ptr<SharedFiles> with_time_limit(std::shared_ptr<SharedFiles> files, double seconds) {
  return std::make_unique<TimeLimitedFiles>(std::move(files), seconds);
}

std::unique_ptr<SharedFiles> make_server_files(const RedundancyConfig& config,
                                               const std::string& known_hosts, double time_limit) {
  std::shared_ptr<SharedFiles> files;
  if (config.sftp()) {
    files = std::make_shared<SftpFiles>(config, known_hosts, time_limit);
  } else {
    files = std::make_shared<FtpFiles>(
        FtpLogin{config.ftp_server, config.ftp_port, config.ftp_username, config.ftp_password},
        time_limit);
  }
  return with_time_limit(std::move(files), time_limit);
}

std::unique_ptr<SharedFiles> make_local_files(double time_limit) {
  return with_time_limit(std::make_shared<LocalFiles>(time_limit), time_limit);
}

}  // namespace halvane
