#include "ui/status.h"

#include <mutex>

namespace halvane {
namespace {
std::mutex sink_mutex;
std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> s;
  return s;
}
}  // namespace

void write_status_line(const std::string& text) {
  std::function<void(const std::string&)> copy;
  {
    std::lock_guard lock(sink_mutex);
    copy = sink();
  }
  if (copy) copy(text);
}

void set_status_line_sink(std::function<void(const std::string&)> s) {
  std::lock_guard lock(sink_mutex);
  sink() = std::move(s);
}

}  // namespace halvane
