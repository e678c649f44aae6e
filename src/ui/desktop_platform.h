// The calls that the desktop code makes into the window system and to other programs.
//
// One implementation per system: GTK 3 with an Ayatana AppIndicator tray on Linux
// (gtk_platform.cpp). A Windows build supplies its own (MessageBox, a hidden window with a
// static label, Shell_NotifyIcon with a one-item menu, ShellExecute and CreateProcess). The
// window-system thread is the thread that called init(); the show_/tray calls may be made from
// any thread and run their window work on that thread, waiting for it where they say so.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvane {

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;

  // Opens the window system and creates the hidden error window. False when there is none.
  virtual bool init() = 0;
  virtual bool on_window_thread() const = 0;
  // Lets the window system handle pending events (the window-system thread only).
  virtual void pump_events() = 0;

  // A modal error dialog with the title, text and an OK button; returns once dismissed.
  virtual void message_box(const std::string& title, const std::string& text) = 0;
  // Sets the error window's title and label, shows it and returns (it stays shown).
  virtual void show_error_window(const std::string& title, const std::string& text) = 0;

  // Creates the tray icon with its label and one default menu item that calls `activate`,
  // then runs the window system's loop on this thread until stop_tray(); `started` is called on
  // this thread once the loop runs, and returns at once (it starts its work on a thread).
  virtual void run_tray(const std::string& label, std::function<void()> activate,
                        std::function<void()> started) = 0;
  virtual void show_tray() = 0;
  virtual void set_tray_label(const std::string& label) = 0;
  // Returns false when there is no tray or the window-system thread did not answer in time.
  virtual bool stop_tray() = 0;

  // The kernel's release text ("" when unknown).
  virtual std::string kernel_release() = 0;
  // Starts a program from an argument list without waiting for it.
  virtual void start_program(const std::vector<std::string>& argv) = 0;
  // Opens the address in the default web browser.
  virtual void open_url(const std::string& url) = 0;
};

// The platform of this build: the GTK module (halvane-gtk.so, beside the program or in
// <prefix>/lib/halvane) when a display is named (DISPLAY or WAYLAND_DISPLAY) and the
// module loads; otherwise a platform without a window system, whose init() is false, and GTK is
// never loaded. A module that cannot be loaded is said on the console.
std::unique_ptr<DesktopPlatform> make_desktop_platform();

// The module's file name and where it is looked for, in order.
inline constexpr const char* kDesktopModule = "halvane-gtk.so";
std::vector<std::string> desktop_module_paths();

// Tests only: the platform that the desktop code uses from now on (before decide_mode).
void use_desktop_platform(std::unique_ptr<DesktopPlatform> platform);

}  // namespace halvane
