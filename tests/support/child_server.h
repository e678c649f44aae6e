// The one way the tests run their helper servers as child processes. A ChildServer is started
// from an argument list and is ready either when it prints "READY <port> <port> ..." on its
// standard output (a pipe; the numbers are the ports it listens on, which the helpers take from
// the kernel by binding port 0 so that tests running side by side never collide) or, for a
// program that prints no such line, when a probe of the test's own answers true (its output
// then goes to /dev/null). A server that exits, prints something else or is not ready within the
// limit fails the start with std::runtime_error. When the object goes the server gets SIGTERM,
// and SIGKILL when it has not ended five seconds later (a helper may clean up on SIGTERM, as the
// sshd one removes its test user).
//
// Also here: run_to_end for a helper program that runs to its end, free_port, and
// accepts_connections as a ready probe.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halvane::test_support {

class ChildServer {
 public:
  // Ready at its "READY ..." line.
  explicit ChildServer(std::vector<std::string> args,
                       std::chrono::milliseconds ready_limit = std::chrono::seconds(20))
      : name_(name_of(args)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    start(args, [&](posix_spawn_file_actions_t& actions) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    });
    close(fds[1]);
    out_fd_ = fds[0];
    if (pid_ < 0) fail("cannot start " + name_);
    const std::string line = read_line(ready_limit);
    if (line.rfind("READY", 0) != 0) fail(name_ + " did not start: \"" + line + "\"");
    ready_ = line.size() > 6 ? line.substr(6) : "";
    std::istringstream numbers(ready_);
    for (int port = 0; numbers >> port;) ports_.push_back(port);
  }

  // Ready when `ready` answers true (asked every 20 ms).
  ChildServer(std::vector<std::string> args, const std::function<bool()>& ready,
              std::chrono::milliseconds ready_limit = std::chrono::seconds(10))
      : name_(name_of(args)) {
    start(args, [](posix_spawn_file_actions_t& actions) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    });
    if (pid_ < 0) fail("cannot start " + name_);
    const auto deadline = std::chrono::steady_clock::now() + ready_limit;
    for (;;) {
      bool up = false;
      try {
        up = ready();
      } catch (...) {
        stop();
        throw;
      }
      if (up) break;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        fail(name_ + " ended before it was ready");
      }
      if (std::chrono::steady_clock::now() >= deadline) fail(name_ + " was not ready in time");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~ChildServer() { stop(); }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  // What followed "READY " on the ready line.
  const std::string& ready_text() const { return ready_; }
  // The index-th number on the ready line; throws std::out_of_range when it has fewer.
  int port(std::size_t index = 0) const { return ports_.at(index); }

 private:
  // The program and, for an interpreter, its script and first argument: enough to tell the
  // helpers apart in a message, short of the passwords some take later on.
  static std::string name_of(const std::vector<std::string>& args) {
    std::string name;
    for (std::size_t i = 0; i < args.size() && i < 3; ++i) name += (i > 0 ? " " : "") + args[i];
    return name;
  }

  template <typename Redirect>
  void start(std::vector<std::string> args, Redirect redirect) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    redirect(actions);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  [[noreturn]] void fail(const std::string& message) {
    stop();
    throw std::runtime_error(message);
  }

  std::string read_line(std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return line;
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      if (read(out_fd_, &c, 1) <= 0) return line;
      if (c == '\n') return line;
      line += c;
    }
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      bool ended = false;
      for (int i = 0; i < 250 && !ended; ++i) {
        ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
  }

  std::string name_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string ready_;
  std::vector<int> ports_;
};

// Runs a program from an argument list and returns its exit status (-1 when it did not exit).
inline int run_to_end(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A port on 127.0.0.1 that nothing listens on when this returns, picked by the kernel.
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) close(fd);
  if (!ok) throw std::runtime_error("cannot find a free port");
  return ntohs(address.sin_port);
}

// Whether something accepts TCP connections on 127.0.0.1 `port` now.
inline bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok =
      fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace halvane::test_support
