// Converting a recording to MP3 and AMR, and the start-up probe for the converter.
//
// The conversion runs the ffmpeg program twice, from argument lists and waiting for each run:
// WAV to MP3 at the configured bit rate, then WAV to 8000 Hz mono AMR at 10.2 kbit/s. Both runs
// pass "-n", so an output file that already exists is never overwritten; the converter's exit
// status is not examined, and a "done converting" line follows every run that could be started.
// When the MP3 run cannot be started its trace is printed and the AMR run is not attempted;
// when the AMR run cannot be started the line "AMR creation failed - check ffmpeg build" is
// printed.
//
// Many ffmpeg builds (Debian's among them) have no AMR-NB encoder, and the AMR run then leaves
// no file. So after the runs, when the WAV file exists and there is still no AMR file (and none
// existed before), the AMR file is encoded in-process from the WAV; a line tells which of the
// two made it. A failure of that encoding prints its trace and the AMR failure line.
//
// Callers run the conversion only when the probe found ffmpeg at start-up. Nothing here throws:
// each step guards its own work and the caller goes on with delivery.
#pragma once

#include <string>

namespace halvane {

class Clock;
class ProcessLauncher;

struct ConversionPaths {
  std::string wav, mp3, amr;
};

// Makes the MP3 and AMR files of a recording from its WAV file. `description` names the page
// in the console lines; `clock` gives the time shown in them.
void convert_recording(ProcessLauncher& launcher, const ConversionPaths& paths,
                       const std::string& mp3_bitrate, const std::string& description,
                       const Clock& clock);

// Runs "ffmpeg -version" and waits for it: true when it ends with status 0, false when the
// program is missing, cannot be started or ends with another status. Prints nothing itself.
bool probe_ffmpeg(ProcessLauncher& launcher);

}  // namespace halvane
