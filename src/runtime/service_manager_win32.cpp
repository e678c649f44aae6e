// Windows has no systemd: the program runs as a desktop program or under a service wrapper that
// watches the process itself, so every notice is dropped.
#include "runtime/service_manager.h"

namespace halvane {

ServiceNotifier::ServiceNotifier() = default;

void ServiceNotifier::ready() {}

void ServiceNotifier::alive(double monotonic_now) {
  (void)monotonic_now;
  (void)enabled_;
  (void)keepalive_every_;
  (void)last_keepalive_;
}

void ServiceNotifier::stopping() {}

}  // namespace halvane
