// How a stop request reaches the program from outside: SIGINT and SIGTERM on POSIX, the
// console's Ctrl+C, Ctrl+Break, close, log-off and shut-down events on Windows.
//
// prepare_stop_signals() runs once on the main thread before any other thread starts: on POSIX
// it blocks the two signals in every thread (so no handler runs in the middle of other work)
// and ignores SIGPIPE; on Windows it installs the console handler. wait_for_stop_signal() is
// then called on one thread of its own and returns the request's name for the console line.
// A Windows close, log-off or shut-down event holds its handler until the process ends, since
// Windows ends the process as soon as that handler returns.
#pragma once

#include <string>

namespace halvane {

void prepare_stop_signals();

// Blocks until a stop request; returns its name ("SIGINT", "SIGTERM", "Ctrl+C", ...), or an
// empty text when the wait itself failed.
std::string wait_for_stop_signal();

}  // namespace halvane
