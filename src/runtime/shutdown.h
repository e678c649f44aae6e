// How the program ends: the orderly exit, the signal thread's way out when the main loop does
// not run it in time, and the restart in place after a stall.
//
// Stop signals (stop_signals.h) are taken by one thread, so that no handler runs in the
// middle of other work; they request the stop, which the main loop runs as the orderly exit at
// its next cycle. When it has not within the grace time (a read that never returns, start-up
// still busy) the signal thread ends the process itself. The orderly exit tells the service
// manager, removes the run marker, stops the tray and the journal (waiting for the pages in
// flight), writes config.cfg and closes the capture stream unless the capture thread is stuck
// in a read; the first caller ends the process with _exit (detached workers may still run),
// later callers wait for it. A stall saves what it can within 2 s and replaces the process
// with a fresh start that takes over the capture devices by name.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace halvane {

class AlertRegistry;
class CaptureSource;
class CaptureThread;
class ServiceNotifier;
class StallWatchdog;
struct JournalSetup;

// The devices a restarted program was using, handed over in its environment.
inline constexpr const char* kRestartInput = "HALVANE_RESTART_INPUT";
inline constexpr const char* kRestartOutput = "HALVANE_RESTART_OUTPUT";

// What the exit stops; pointers to parts that live until the process ends.
struct ExitParts {
  ServiceNotifier* notifier = nullptr;
  StallWatchdog* watchdog = nullptr;
  StallWatchdog* capture_watchdog = nullptr;
  JournalSetup* journal = nullptr;
  CaptureSource* capture = nullptr;
  // The capture thread once started (null before).
  std::function<CaptureThread*()> capture_thread;
  // The alert registry once made (null before).
  std::function<AlertRegistry*()> registry;
  // config.cfg has been loaded and may be written back.
  std::function<bool()> settings_loaded;
  std::string run_marker;
  // How long the exit waits for the pages in flight; how long the signal thread waits for the
  // main loop.
  double pages_drain = 14.0;
  double stop_grace = 3.0;
};

class Shutdown {
 public:
  explicit Shutdown(ExitParts parts) : parts_(std::move(parts)) {}
  // The program ends with _exit while the signal thread waits; should a Shutdown be destroyed
  // before that, its signal thread is let go with a line naming it.
  ~Shutdown();
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  // The orderly exit; any thread, the first caller ends the process with `status`.
  [[noreturn]] void exit_program(int status);
  // The signal thread's way out when the main loop does not run the orderly exit in time.
  [[noreturn]] void exit_without_main_loop();
  // An activity stalled for `seconds`: restarts in place (ends the process when that fails).
  // Nothing happens once a stop or the exit is under way.
  void stalled(const std::string& activity, double seconds, bool reading_audio);

  // Starts the signal thread; after a stop request and the grace time it runs
  // exit_without_main_loop.
  void install_signal_thread();

 private:
  ExitParts parts_;
  std::atomic<bool> exiting_{false};
  std::thread signal_thread_;
};

}  // namespace halvane
