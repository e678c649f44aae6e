// Desktop or console mode, message boxes and the error window.
//
// The mode is decided once at start-up. In console mode (the only one until the tray and the
// dialogs exist) a message box or an error-window message becomes one console line in the
// wording of the part of the program that raised it.
#pragma once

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

}  // namespace halvane
