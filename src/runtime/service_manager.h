// Telling a service manager (systemd) how the program is doing, when it runs under one
// (NOTIFY_SOCKET set): ready once the main loop runs; a keep-alive after completed main-loop
// cycles (at most one a second, and only when the unit asks for them with WatchdogSec), so
// that the manager's watchdog restarts a program whose loop has stopped; stopping at the
// orderly exit. Without a service manager every call does nothing.
#pragma once

namespace halvane {

class ServiceNotifier {
 public:
  ServiceNotifier();
  void ready();
  // A completed main-loop cycle at `monotonic_now`.
  void alive(double monotonic_now);
  void stopping();

 private:
  bool enabled_ = false;
  double keepalive_every_ = 0;  // 0: the manager wants no keep-alives
  double last_keepalive_ = -1e300;
};

}  // namespace halvane
