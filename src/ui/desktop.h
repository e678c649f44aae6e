// Desktop or console mode, message boxes, the error window and the tray icon.
//
// The mode is decided once at start-up (decide_mode): desktop mode when the window system
// answers and the hidden error window could be made, console mode otherwise, never changed
// afterwards. In console mode a message box or an error-window message becomes one console
// line in the wording of the part of the program that raised it; there is no tray.
//
// Desktop mode: the process's main thread is the window-system thread. Message boxes are
// accepted from any thread and shown one at a time on that thread; the raising activity waits
// until its box is dismissed. Raised on the main-loop thread, the wait keeps the main loop
// cycling (reading and detecting) while the box is open. At the end of start-up run_tray()
// makes the tray icon and gives the main thread to the window system's loop; the main loop then
// runs on the tray's start thread. The tray's text follows the instance id on every settings
// write (refresh_tray; an empty id keeps the old text).
//
// Every call into the desktop or to other programs goes through DesktopPlatform
// (ui/desktop_platform.h), so that another system can supply its own.
#pragma once

#include <functional>
#include <string>

namespace halvane {

enum class Mode { Console, Desktop };

// Tries to create the hidden error window; decides the mode.
Mode decide_mode();
Mode current_mode();

// A warning: a modal dialog in desktop mode (the caller waits until it is dismissed), the
// console line otherwise.
void message_box(const std::string& title, const std::string& text,
                 const std::string& console_line);

// Shows the error window with a title and text, then returns after 2 seconds (desktop mode).
void display_error(const std::string& title, const std::string& text);

// The tray's title and its one menu item: "Open Halvane GUI " + instance id.
std::string tray_label(const std::string& instance_id);

// Desktop mode only: creates the tray icon ("mon", the label, Halvane.ico from the working
// directory or a built-in image) and runs the window system's loop on the calling (main)
// thread; `setup` runs on a thread of its own once the loop runs, after the icon is made
// visible, and is the main loop (it does not return). `start_page` gives the address that the
// menu item opens.
void run_tray(const std::string& instance_id, std::function<std::string()> start_page,
              std::function<void()> setup);

// The menu item's action: a kernel release containing "rpi" starts chromium-browser with the
// address; otherwise the default browser opens it. No check that a browser opened.
void open_action(const std::string& url);

// After every settings write: with a non-empty id and a tray, the tray's text follows the id.
void refresh_tray(const std::string& instance_id);

// Removes the tray icon and ends the window system's loop (nothing without a tray). Waits at
// most a second for the window-system thread to do it.
void stop_tray();

}  // namespace halvane
