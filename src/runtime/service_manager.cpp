/*
 * Sends state notices over systemd's notify socket; the constructor decides once, from the
 * environment, whether the later calls send anything.
 */
#include "runtime/service_manager.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace halvane {

ServiceNotifier::ServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  uint64_t usec = 0;
  if (enabled_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // Half the manager's limit, at most one second: a limit of 1.5 s gives 0.75 s, one of 10 s
    // gives 1 s.
    keepalive_every_ = std::min(1.0, static_cast<double>(usec) / 1e6 / 2);
  }
}

void ServiceNotifier::ready() {
  if (enabled_) sd_notify(0, "READY=1\nSTATUS=listening");
}

void ServiceNotifier::alive(double monotonic_now) {
  if (keepalive_every_ <= 0 || monotonic_now - last_keepalive_ < keepalive_every_) return;
  last_keepalive_ = monotonic_now;
  sd_notify(0, "WATCHDOG=1");
}

void ServiceNotifier::stopping() {
  if (enabled_) sd_notify(0, "STOPPING=1");
}

}  // namespace halvane
