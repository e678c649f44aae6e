#include "ui/desktop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/trace.h"
#include "base/wait.h"
#include "base/workers.h"
#include "ui/desktop_platform.h"

namespace halvane {
namespace {

std::atomic<Mode> mode{Mode::Console};
std::atomic<bool> tray_running{false};

std::unique_ptr<DesktopPlatform>& platform_slot() {
  static auto* slot = new std::unique_ptr<DesktopPlatform>();  // used until the process ends
  return *slot;
}

DesktopPlatform& platform() {
  auto& slot = platform_slot();
  if (!slot) slot = make_desktop_platform();
  return *slot;
}

// One message box at a time.
std::mutex& box_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Takes the box lock; the window-system thread keeps handling events meanwhile, since the box
// being shown may need it.
std::unique_lock<std::mutex> lock_for_box() {
  std::unique_lock<std::mutex> lock(box_mutex(), std::defer_lock);
  if (!platform().on_window_thread()) {
    lock.lock();
    return lock;
  }
  while (!lock.try_lock()) {
    platform().pump_events();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lock;
}

// The threads that show message boxes for the main-loop thread, and the program's own beside the
// tray. A box nobody dismisses keeps its thread until the process ends.
WorkerSet& box_workers() {
  static auto* workers = new WorkerSet("desktop");
  return *workers;
}

}  // namespace

void use_desktop_platform(std::unique_ptr<DesktopPlatform> platform) {
  platform_slot() = std::move(platform);
}

Mode decide_mode() {
  bool window_system = false;
  try {
    window_system = platform().init();
  } catch (const std::exception&) {
    window_system = false;
  }
  mode = window_system ? Mode::Desktop : Mode::Console;
  return mode;
}

Mode current_mode() { return mode; }

void message_box(const std::string& title, const std::string& text,
                 const std::string& console_line) {
  if (mode != Mode::Desktop) {
    say(console_line);
    return;
  }
  if (!on_main_loop_thread()) {
    auto lock = lock_for_box();
    platform().message_box(title, text);
    return;
  }
  // On the main-loop thread the box is shown from a helper thread, and the wait keeps the
  // main loop cycling until it is dismissed.
  struct Shared {
    std::mutex mutex;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  try {
    box_workers().start("message box " + title, [shared, title, text] {
      {
        auto lock = lock_for_box();
        try {
          platform().message_box(title, text);
        } catch (const std::exception& e) {
          print_trace("message box", e);
        }
      }
      std::lock_guard<std::mutex> hold(shared->mutex);
      shared->done = true;
    });
  } catch (const std::exception& e) {
    print_trace("message box", e);
    say(console_line);
    return;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(shared->mutex);
      if (shared->done) return;
    }
    if (stop_requested()) return;
    wait_sec(0.05);
  }
}

void display_error(const std::string& title, const std::string& text) {
  if (mode != Mode::Desktop) return;
  try {
    platform().show_error_window(title, text);
  } catch (const std::exception& e) {
    print_trace("error window", e);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

std::string tray_label(const std::string& instance_id) { return "Open Halvane GUI " + instance_id; }

void run_tray(const std::string& instance_id, std::function<std::string()> start_page,
              std::function<void()> setup) {
  tray_running = true;
  platform().run_tray(
      tray_label(instance_id), [start_page] { open_action(start_page()); },
      [setup] {
        // The program runs beside the window system's loop; it ends the process itself.
        box_workers().start("program beside the tray", [setup] {
          platform().show_tray();
          setup();
        });
      });
  tray_running = false;
}

void open_action(const std::string& url) {
  try {
    if (platform().kernel_release().find("rpi") != std::string::npos) {
      platform().start_program({"chromium-browser", url});
    } else {
      platform().open_url(url);
    }
  } catch (const std::exception& e) {
    print_trace("open_action", e);
  }
}

void refresh_tray(const std::string& instance_id) {
  if (instance_id.empty() || !tray_running) return;
  try {
    platform().set_tray_label(tray_label(instance_id));
  } catch (const std::exception& e) {
    print_trace("tray refresh", e);
  }
}

void stop_tray() {
  if (!tray_running) return;
  try {
    platform().stop_tray();
  } catch (...) {
  }
}

}  // namespace halvane
