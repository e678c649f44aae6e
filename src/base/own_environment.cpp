// The process's own environment variables (set_own_environment_variable) and the environment
// its children get without them. Windows compares variable names without regard to case.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/process.h"

#ifdef _WIN32
#define HALVANE_ENVIRON _environ
#else
extern char** environ;
#define HALVANE_ENVIRON environ
#endif

namespace halvane {
namespace {

// Names set by set_own_environment_variable(); written only at start-up.
std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}

bool set_variable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  return ::_putenv_s(name.c_str(), value.c_str()) == 0;
#else
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
#endif
}

bool same_name(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return a.size() == b.size() && ::_strnicmp(a.data(), b.data(), a.size()) == 0;
#else
  return a == b;
#endif
}

}  // namespace

bool set_own_environment_variable(const std::string& name, const std::string& value) {
  if (!set_variable(name, value)) return false;
  auto& names = own_variables();
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return true;
}

std::vector<char*> child_environment() {
  const auto& names = own_variables();
  std::vector<char*> env;
  for (char** entry = HALVANE_ENVIRON; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool own = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return text.size() > name.size() && same_name(text.substr(0, name.size()), name) &&
             text[name.size()] == '=';
    });
    if (!own) env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

}  // namespace halvane
