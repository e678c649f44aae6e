#include "ui/desktop.h"

#include <atomic>

#include "base/log.h"

namespace halvane {
namespace {
std::atomic<Mode> mode{Mode::Console};
}

Mode decide_mode() {
  // No window facility yet: always console mode.
  mode = Mode::Console;
  return mode;
}

Mode current_mode() { return mode; }

void message_box(const std::string&, const std::string&, const std::string& console_line) {
  say(console_line);
}

void display_error(const std::string&, const std::string&) {}

}  // namespace halvane
