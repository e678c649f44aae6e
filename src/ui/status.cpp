/*
 * Copies the sink under the lock but calls it unlocked, so a slow sink holds up no other writer.
 */
#include "ui/status.h"

namespace halvane {

void StatusLine::write(const std::string& text) const {
  Sink copy;
  {
    std::lock_guard lock(mutex_);
    copy = sink_;
  }
  if (copy) copy(text);
}

void StatusLine::connect(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

}  // namespace halvane
