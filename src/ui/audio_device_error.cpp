/*
 * Picks the operator's text for a device problem and shows it either in the error window or on the
 * console. show_audio_device_error returns early for none, gets both versions of the text from
 * wording(), and lets the current mode decide which one is used.
 */
#include "ui/audio_device_error.h"

#include <string>

#include "base/log.h"
#include "ui/desktop.h"

namespace halvane {
namespace {

const char* const kNoInputConsole =
    "No audio input devices found. If using onboard sound card, try plugging an audio cable "
    "into the input and output.  Halvane will now exit";
const char* const kNoOutputConsole =
    "No audio output devices found. If using onboard sound card, try plugging an audio cable "
    "into the input and output.  Halvane will now exit";
const char* const kTroubleConsole =
    "Halvane had trouble finding or accessing an audio device on your system.  You may need to "
    "plug a speaker and/or line input into your PC in order for the system to activate the "
    "audio device. Halvane will now exit.";
const char* const kTroubleDesktop =
    "Halvane had trouble finding or accessing an audio device on your system.\nYou may need to "
    "plug a speaker and/or line input into your PC in order for the system to activate the "
    "audio device.\nHalvane will now exit.";
const char* const kDeviceHint =
    "If using onboard sound card, try plugging an audio cable into the input and output.";

// The severity goes only with the console text; the desktop branch passes display_error a title
// and text alone.
struct Wording {
  Severity severity = Severity::info;
  std::string console;
  std::string desktop;
};

Wording wording(DeviceProblem problem) {
  switch (problem) {
    case DeviceProblem::no_input_devices:
      // The std::string is needed because two character pointers cannot be joined with +.
      return {
          Severity::info, kNoInputConsole,
          std::string("No audio input devices found.\n") + kDeviceHint + "\nHalvane will now exit"};
    case DeviceProblem::no_output_devices:
      return {Severity::info, kNoOutputConsole,
              std::string("No audio output devices found.\n") + kDeviceHint +
                  "\nHalvane will now exit"};
    case DeviceProblem::cannot_open:
      return {Severity::error, std::string("Audio Device Error - ") + kTroubleConsole,
              kTroubleDesktop};
    // These share the general text at info severity, without the prefix cannot_open adds. Naming
    // them instead of using a default lets a compiler warn when a new problem is not handled. The
    // caller has already filtered out none.
    case DeviceProblem::none:
    case DeviceProblem::no_access:
    case DeviceProblem::restart_input_missing:
      break;
  }
  return {Severity::info, kTroubleConsole, kTroubleDesktop};
}

}  // namespace

void show_audio_device_error(DeviceProblem problem) {
  if (problem == DeviceProblem::none) return;
  const Wording w = wording(problem);
  if (current_mode() == Mode::Desktop) {
    display_error("Audio Device Error", w.desktop);
  } else {
    say(w.severity, w.console);
  }
}

}  // namespace halvane
