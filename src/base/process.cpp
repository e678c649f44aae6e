#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/trace.h"
#include "base/workers.h"

namespace halvane {
namespace {

void check(int error, const char* what) {
  if (error != 0) throw ProcessError(std::string(what) + ": " + std::strerror(error));
}

// A posix_spawn settings object (file actions or attributes), destroyed with the wrapper.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnSettings {
 public:
  SpawnSettings() { check(Init(&value_), "cannot prepare process start"); }
  ~SpawnSettings() { Destroy(&value_); }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  T* get() { return &value_; }

 private:
  T value_;
};

using FileActions = SpawnSettings<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                  posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnSettings<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The child starts clean: standard input from /dev/null (no program run here reads the
// terminal; ffmpeg would otherwise take keyboard input), no inherited descriptors beyond the
// standard three (a long-running command must not hold the GUI's listening socket or a
// transfer's connection), signals at their defaults and none blocked, whatever this process or
// its libraries changed.
void prepare_child(FileActions& actions, SpawnAttributes& attributes, bool quiet = false) {
  check(posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
        "cannot prepare process start");
  if (quiet) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      check(posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", O_WRONLY, 0),
            "cannot prepare process start");
    }
  }
  check(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3), "cannot prepare process start");
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGCHLD);
  check(posix_spawnattr_setsigdefault(attributes.get(), &defaults), "cannot prepare process start");
  sigset_t none;
  sigemptyset(&none);
  check(posix_spawnattr_setsigmask(attributes.get(), &none), "cannot prepare process start");
  check(posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        "cannot prepare process start");
}

// Starts `program` with `args` (null-terminated) as a clean child through `spawn` (posix_spawn,
// or posix_spawnp to search PATH) and returns its process id.
pid_t start_child(decltype(&posix_spawn) spawn, const char* program, char* const args[],
                  bool quiet = false) {
  FileActions actions;
  SpawnAttributes attributes;
  prepare_child(actions, attributes, quiet);
  pid_t pid = 0;
  std::vector<char*> env = child_environment();
  int error = spawn(&pid, program, actions.get(), attributes.get(), args, env.data());
  if (error != 0) {
    throw ProcessError(std::string("cannot start ") + program + ": " + std::strerror(error));
  }
  return pid;
}

// The exit status of a child that waitpid reported, or 128 + signal when it was killed.
int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// Waits for the child and returns its exit status, or 128 + signal when it was killed.
int wait_for(pid_t pid) {
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    throw ProcessError(std::string("cannot wait for process: ") + std::strerror(errno));
  }
  return exit_status(status);
}

std::vector<char*> argument_pointers(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) throw ProcessError("no program to run");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

// The threads that reap shell commands nobody waits for. They end with their command; the ones
// still running when the process ends are left to it.
WorkerSet& reapers() {
  static auto* workers = new WorkerSet("shell commands");
  return *workers;
}

class SystemLauncher final : public ProcessLauncher {
 public:
  int run(const std::vector<std::string>& argv) override {
    std::vector<char*> args = argument_pointers(argv);
    return wait_for(start_child(posix_spawnp, args[0], args.data()));
  }

  void start_shell(const std::string& command) override {
    static const char* kShell = "/bin/sh";
    char* args[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(command.c_str()), nullptr};
    const pid_t pid = start_child(posix_spawn, kShell, args);
    // Nobody waits for the command; reap it in the background so it leaves no zombie.
    try {
      reapers().start("reaping shell command " + std::to_string(pid), [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      });
    } catch (const std::exception& e) {
      // The command runs; only its reaping failed. It stays a zombie until the process ends.
      print_trace("start_shell", e);
    }
  }
};

}  // namespace

ProcessLauncher& system_launcher() {
  static SystemLauncher launcher;
  return launcher;
}

std::string_view interpreter_special_characters() { return ""; }

int run_with_limit(const std::vector<std::string>& argv, double limit_seconds) {
  std::vector<char*> args = argument_pointers(argv);
  const pid_t pid = start_child(posix_spawnp, args[0], args.data(), /*quiet=*/true);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(limit_seconds));
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == pid) return exit_status(status);
    if (result < 0 && errno != EINTR) {
      throw ProcessError(std::string("cannot wait for process: ") + std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      wait_for(pid);
      return -1;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace halvane
