#include "runtime/shutdown.h"

#include <errno.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "alerts/health_notices.h"
#include "alerts/registry.h"
#include "alerts/sequence.h"
#include "audio/capture.h"
#include "audio/capture_thread.h"
#include "base/format.h"
#include "base/log.h"
#include "base/wait.h"
#include "base/workers.h"
#include "runtime/journal_setup.h"
#include "runtime/restart.h"
#include "runtime/service_manager.h"
#include "runtime/stop_signals.h"
#include "runtime/watchdog.h"
#include "settings/settings.h"
#include "ui/desktop.h"

namespace halvane {

Shutdown::~Shutdown() {
  if (signal_thread_.joinable()) {
    abandon_thread("shutdown", "signal wait", std::move(signal_thread_));
  }
}

void Shutdown::install_signal_thread() {
  prepare_stop_signals();
  signal_thread_ = std::thread([this] {
    const std::string name = wait_for_stop_signal();
    if (name.empty()) return;
    say("signal " + name + " received - shutting down");
    request_stop();
    std::this_thread::sleep_for(std::chrono::duration<double>(parts_.stop_grace));
    exit_without_main_loop();
  });
}

void Shutdown::stalled(const std::string& activity, double seconds, bool reading_audio) {
  if (stop_requested() || exiting_.load()) return;
  if (reading_audio) {
    say(Severity::error, "audio input stalled - no block read for " +
                             format_decimal(round_half_even(seconds)) + " s; restarting in place");
  } else {
    say(Severity::error, activity + " stalled for " + format_decimal(round_half_even(seconds)) +
                             " s; restarting in place");
  }
  // What can be saved is saved, but nothing the stuck thread may hold is waited for long.
  AlertRegistry* registry = parts_.registry();
  const bool write_settings = parts_.settings_loaded();
  run_bounded(2.0, [registry, write_settings] {
    if (registry != nullptr && !registry->empty()) {
      say(Severity::warning, "the restart loses the alert(s) in progress: " + registry->text());
    }
    if (write_settings) write_config(*current_settings());
  });
  std::vector<std::string> notes{std::string(kRestartInput) + "=" + parts_.capture->input_name(),
                                 std::string(kRestartOutput) + "=" + parts_.capture->output_name()};
  Logger::flush_terminal(1.0);
  restart_in_place(notes);
  say(Severity::error, std::string("restarting in place failed: ") + std::strerror(errno) +
                           " - ending so that the service manager starts Halvane again");
  Logger::flush_terminal(1.0);
  _exit(1);
}

void Shutdown::exit_program(int status) {
  if (exiting_.exchange(true)) {
    // Another thread runs the exit; it ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  request_stop();
  parts_.notifier->stopping();
  clear_running(parts_.run_marker);
  parts_.watchdog->idle();
  stop_tray();
  stop_journal(*parts_.journal, parts_.pages_drain);
  if (parts_.settings_loaded()) {
    try {
      write_config(*current_settings());
    } catch (...) {
    }
  }
  parts_.capture_watchdog->idle();
  try {
    // A capture thread stuck in a read keeps the source: it is not closed under it.
    // Posted work (a device change that failed) ends the program from the capture thread,
    // which then owns the source and closes it itself.
    CaptureThread* capture_thread = parts_.capture_thread();
    if (!capture_thread || capture_thread->on_thread() || capture_thread->stop(1.0)) {
      parts_.capture->close();
    } else {
      say(Severity::warning,
          "the capture thread is stuck in a read - ending without closing the capture stream");
    }
  } catch (...) {
  }
  Logger::flush_terminal(1.0);
  // Detached worker threads may still run: end without running static destructors under them.
  _exit(status);
}

void Shutdown::exit_without_main_loop() {
  if (exiting_.exchange(true)) {
    // The orderly exit is under way: it may be waiting for the pages in flight, or be stuck
    // (closing a capture stream that never returns); the settings are written by now or never
    // will be.
    wait_for_pages_in_flight(parts_.pages_drain);
    say(Severity::warning, "the orderly exit did not finish - ending now");
    Logger::flush_terminal(0.5);
    _exit(0);
  }
  say(Severity::warning, "the main loop did not stop within " + format_decimal(parts_.stop_grace) +
                             " s (stuck in " + "a read or in start-up) - ending without it");
  parts_.notifier->stopping();
  wait_for_pages_in_flight(parts_.pages_drain - parts_.stop_grace);
  clear_running(parts_.run_marker);
  const bool write_settings = parts_.settings_loaded();
  run_bounded(1.0, [write_settings] {
    if (write_settings) write_config(*current_settings());
  });
  Logger::flush_terminal(0.5);
  _exit(0);
}

}  // namespace halvane
