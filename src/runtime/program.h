// The program: start-up in its fixed order, the main loop and the orderly exit.
//
// Start-up prints its lines, creates ./logfiles and ./audio, installs the log tee, chooses the
// MP3 encoder (probing for ffmpeg only without the built-in one), loads config.cfg, picks the
// audio devices, loads the tone sets and opens the capture stream; then the main loop runs until
// the process ends. The main loop never dies: a failed read is logged and the capture stream
// reopened with a growing back-off until the device works again, so the station keeps listening.
// SIGINT and SIGTERM run the orderly exit.
#pragma once

#include <string>

namespace halvane {

// Runs the program with the executable path (argv[0]); returns the exit status.
int run_program(const std::string& executable);

}  // namespace halvane
