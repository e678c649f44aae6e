// Printing a failure where it is caught.
//
// Every operation guards its own work: when it catches a failure it prints a short trace (one
// or two lines on standard output, through the log tee) naming the operation that failed, the
// error's kind and its message, and then goes on with a default or gives up that one step.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace halvane {

// The error's kind: the exception's class name without namespaces (e.g. "runtime_error",
// "IniError"), or "unknown" for a non-standard exception.
std::string error_kind(const std::exception& e);

// Prints "Traceback (<operation>):" and "<kind>: <message>" as two console lines.
void print_trace(std::string_view operation, const std::exception& e);
// Same for the exception currently being handled (use inside catch (...)).
void print_current_trace(std::string_view operation);

}  // namespace halvane
