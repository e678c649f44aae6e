// The desktop module on a POSIX system: GTK is loaded only with a display, and a display without
// the module is console mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/capture_stdout.h"
#include "ui/desktop_platform.h"

namespace halvane {
namespace {

// The GTK platform is a module: without a display it is never loaded, and a display with no
// module to be found is console mode with a line saying why, not a failed start.
TEST(DesktopModule, NoDisplayLoadsNoGtkAndAMissingModuleMeansConsoleMode) {
  const auto maps_name_gtk = [] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("libgtk-3") != std::string::npos) return true;
    }
    return false;
  };
  struct SavedEnv {
    std::string name;
    std::optional<std::string> value;
    explicit SavedEnv(std::string n) : name(std::move(n)) {
      if (const char* v = std::getenv(name.c_str())) value = v;
    }
    ~SavedEnv() {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  } display("DISPLAY"), wayland("WAYLAND_DISPLAY");

  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto none = make_desktop_platform();
  EXPECT_FALSE(none->init());
  EXPECT_THROW(none->open_url("http://localhost:8080/index.html"), std::exception);
  EXPECT_FALSE(maps_name_gtk());

  // The test program has no module beside it nor in ../lib/halvane.
  setenv("DISPLAY", ":93", 1);
  test_support::CapturedStdout out;
  auto missing = make_desktop_platform();
  EXPECT_FALSE(missing->init());
  EXPECT_NE(out.take().find("The desktop module could not be loaded (halvane-gtk.so not found) - "
                            "running in console mode"),
            std::string::npos);
  EXPECT_FALSE(maps_name_gtk());
  const auto paths = desktop_module_paths();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(paths[1].ends_with("/lib/halvane/halvane-gtk.so"));
}

}  // namespace
}  // namespace halvane
