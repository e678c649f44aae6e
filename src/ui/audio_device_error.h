// The audio device errors that end the program, as the operator sees them: in desktop mode the
// error window "Audio Device Error" with the problem's text (display_error, about 2 s), in
// console mode one console line. Ending the program is the caller's part.
#pragma once

#include "audio/devices.h"

namespace halvane {

// Nothing for DeviceProblem::none.
void show_audio_device_error(DeviceProblem problem);

}  // namespace halvane
