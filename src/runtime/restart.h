// Restarting the program in place.
//
// The process replaces itself with a fresh start of the same executable, with the arguments,
// working directory and environment it was started with (not the environment as the program
// changed it since), keeping its process id, its standard streams and so its place under a
// service manager. Every other open file is closed on the way, so the new start finds its
// ports and devices free.
#pragma once

#include <string>
#include <vector>

namespace halvane {

// Call first thing in main, before anything changes the environment.
void remember_process_start(char** argv, char** envp);

// Replaces the process; returns only when that failed (errno tells why). `notes` are
// NAME=value pairs added to (or replacing those in) the environment of the new start.
void restart_in_place(const std::vector<std::string>& notes = {});

}  // namespace halvane
