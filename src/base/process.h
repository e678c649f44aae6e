// Starting external programs.
//
// Programs start from argument lists (execvp semantics, found through PATH); only the
// operator's own commands go through the shell, as one command line handed to /bin/sh -c in
// the working directory. Nothing started is left as a zombie: processes that nobody waits for
// are reaped in the background.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Runs argv[0] with the given arguments and waits for it. Returns the exit status (128 +
  // signal number when killed). Throws ProcessError when the program cannot be started.
  virtual int run(const std::vector<std::string>& argv) = 0;
  // Starts "/bin/sh -c command" in the working directory without waiting. Throws ProcessError
  // when the shell cannot be started.
  virtual void start_shell(const std::string& command) = 0;
};

ProcessLauncher& system_launcher();

// Characters that the interpreter of start_shell acts on wherever they stand in a command line,
// beyond those of the POSIX shell: none for /bin/sh; on Windows cmd.exe's variable expansion
// (%NAME%, and !NAME! when delayed expansion is on) and its escape character ^.
std::string_view interpreter_special_characters();

// Runs argv (found through PATH) with its standard output and error discarded (a program such
// as a notifier may echo what it was given, secrets included), and waits at most
// `limit_seconds` for it; a program still running then is killed (SIGKILL) and reaped.
// Returns the exit status (128 + signal when killed), or -1 when the limit ran out. Throws
// ProcessError when the program cannot be started.
int run_with_limit(const std::vector<std::string>& argv, double limit_seconds);

// Sets an environment variable that belongs to this process alone: programs started through
// the launcher (and child_environment()) do not inherit it. For values that only make sense
// inside this process, such as a path under /proc/self. Call before other threads start.
// Returns false when the variable could not be set.
bool set_own_environment_variable(const std::string& name, const std::string& value);

// The environment for a child process: this process's environment without its own variables.
// The pointers stay valid until the environment next changes.
std::vector<char*> child_environment();

}  // namespace halvane
