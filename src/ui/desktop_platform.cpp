#include "ui/desktop_platform.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/log.h"
#include "base/own_program.h"

namespace halvane {
namespace {

// No window system: the desktop code stays in console mode, where it calls none of the window
// calls; they do nothing here should one come anyway.
class NoWindowSystem final : public DesktopPlatform {
 public:
  bool init() override { return false; }
  bool on_window_thread() const override { return false; }
  void pump_events() override {}
  void message_box(const std::string&, const std::string&) override {}
  void show_error_window(const std::string&, const std::string&) override {}
  void run_tray(const std::string&, std::function<void()>, std::function<void()>) override {
    throw std::runtime_error("no window system for a tray");
  }
  void show_tray() override {}
  void set_tray_label(const std::string&) override {}
  bool stop_tray() override { return false; }
  std::string kernel_release() override {
    utsname names{};
    return uname(&names) == 0 ? names.release : "";
  }
  void start_program(const std::vector<std::string>& argv) override {
    throw std::runtime_error("no window system to start " + (argv.empty() ? "" : argv.front()));
  }
  void open_url(const std::string&) override {
    throw std::runtime_error("no window system to open a browser in");
  }
};

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> desktop_module_paths() {
  std::vector<std::string> paths;
  const auto program = own_program_file();
  if (program.empty()) return paths;
  // The build tree, then the installed layout: <prefix>/bin/halvane, <prefix>/lib/halvane/.
  paths.push_back((program.parent_path() / kDesktopModule).string());
  paths.push_back(
      (program.parent_path().parent_path() / "lib" / "halvane" / kDesktopModule).string());
  return paths;
}

std::unique_ptr<DesktopPlatform> make_desktop_platform() {
  if (!display_named()) return std::make_unique<NoWindowSystem>();
  std::string errors;
  for (const auto& path : desktop_module_paths()) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // Kept loaded until the process ends: the platform's code lives in it. Global, so that GTK
    // and the tray library find each other's symbols (and the modules they load find theirs) as
    // they would in a program linked with them.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (module == nullptr) {
      const char* error = dlerror();
      errors += std::string(errors.empty() ? "" : "; ") + (error != nullptr ? error : path);
      continue;
    }
    using Make = DesktopPlatform* (*)();
    auto make = reinterpret_cast<Make>(dlsym(module, "halvane_gtk_platform"));
    if (make == nullptr) {
      errors += std::string(errors.empty() ? "" : "; ") + path + ": not a desktop module";
      continue;
    }
    return std::unique_ptr<DesktopPlatform>(make());
  }
  say(Severity::warning,
      "The desktop module could not be loaded (" +
          (errors.empty() ? std::string(kDesktopModule) + " not found" : errors) +
          ") - running in console mode");
  return std::make_unique<NoWindowSystem>();
}

}  // namespace halvane
