/*
 * Turns a caught exception into a two-line console trace. Both printing functions end in
 * print_lines: print_trace takes the exception it is given, while print_current_trace rethrows the
 * one being handled to learn its type. The kind comes from the runtime type name, demangled and
 * then cut to its last component.
 */
#include "base/trace.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "base/log.h"

namespace halvane {
namespace {

// Demangled type name, or the mangled one when demangling fails.
std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status == 0 && name) return name.get();
  return mangled;
}

// "std::__cxx11::basic_string<...>" style name reduced to its last plain component.
std::string short_name(const std::string& full) {
  std::string name;
  int depth = 0;
  // Text inside brackets is skipped and each "::" outside them discards what was gathered, so
  // halvane::Fault<a::B> gives Fault.
  for (size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (c == '<' || c == '(' || c == '[') {
      ++depth;
    } else if (c == '>' || c == ')' || c == ']') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      if (c == ':' && i + 1 < full.size() && full[i + 1] == ':') {
        name.clear();
        ++i;
      } else {
        name.push_back(c);
      }
    }
  }
  return name.empty() ? full : name;
}

void print_lines(std::string_view operation, const std::string& kind, std::string_view message) {
  // One write, so that the two lines stay together in the log.
  std::string text;
  // The fixed text takes 17 characters, so 20 extra leave room for it without regrowth.
  text.reserve(operation.size() + kind.size() + message.size() + 20);
  text += "Traceback (";
  text += operation;
  text += "):\n";
  text += kind;
  text += ": ";
  text += message;
  text += "\n";
  say_raw(Severity::error, text);
}

}  // namespace

// typeid on a reference to a polymorphic type names the object's actual class, not std::exception.
std::string error_kind(const std::exception& e) { return short_name(demangle(typeid(e).name())); }

void print_trace(std::string_view operation, const std::exception& e) {
  print_lines(operation, error_kind(e), e.what());
}

void print_current_trace(std::string_view operation) {
  // Null when no exception is being handled; rethrowing a null pointer is undefined.
  std::exception_ptr current = std::current_exception();
  if (!current) {
    print_lines(operation, "unknown", "no exception");
    return;
  }
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    print_trace(operation, e);
  } catch (...) {
    print_lines(operation, "unknown", "non-standard exception");
  }
}

}  // namespace halvane
