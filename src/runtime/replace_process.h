// The platform's half of the restart in place (restart.h): replacing the running process with
// a fresh start of its own executable.
//
// POSIX: every descriptor above standard error is marked close-on-exec and the process execs
// /proc/self/exe, keeping its process id and signal mask. Windows has no exec: a new process
// of the same executable starts in the same console, inheriting no handle, and this process
// ends at once so the new start finds the capture devices and the port free (its opening
// retries cover the moment in between); the process id changes.
#pragma once

#include <string>
#include <vector>

namespace halvane {

// Returns only when the new start could not be made (errno tells why).
void replace_process(const std::vector<std::string>& argv, const std::vector<std::string>& envp);

}  // namespace halvane
