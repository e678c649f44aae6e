// Converting a recording to MP3 and AMR, and choosing the MP3 encoder at start-up.
//
// MP3 is encoded in-process (libmp3lame) when the build has it; ffmpeg is then never run. A
// build without it runs ffmpeg from an argument list and waits for it, when the start-up probe
// found ffmpeg; with neither there is no conversion and the e-mails carry the WAV file. AMR is
// always encoded in-process (AMR-NB at 10.2 kbit/s, 8000 Hz mono).
//
// Each conversion is checked: it is done only when the encoder succeeded and the file it left is
// not empty. A done conversion prints "done converting to MP3 " (or "AMR ") + description + time;
// a failed one prints "MP3 creation failed - " (or "AMR creation failed - ") + description + the
// reason, removes anything half-made, and returns false so that the e-mails say the recording
// could not be made. The two conversions are independent (the MP3 e-mail need not wait for the
// AMR) and safe to run on different threads at once. Nothing here throws.
#pragma once

#include <string>

namespace halvane {

class Clock;
class ProcessLauncher;

struct ConversionPaths {
  std::string wav, mp3, amr;
};

enum class Mp3Encoder { kNone, kInProcess, kFfmpeg };

// The MP3 encoder to use: the built-in one when the build has it, else ffmpeg when the probe
// finds it (printing "FFMPEG FOUND", or "FFMPEG NOT FOUND" and then none). Then prints the
// line naming the encoders in use, e.g. "Encoders: MP3 in-process (LAME 3.100), AMR in-process
// (opencore-amrnb)".
Mp3Encoder choose_mp3_encoder(ProcessLauncher& launcher);

// Makes the MP3 file of a recording from its WAV file at the bit rate `mp3_bitrate` names
// (kDefaultMp3Bitrate when it names none). True when the file was made. `description` names
// the page in the console lines; `clock` gives the time shown in them.
bool convert_to_mp3(Mp3Encoder encoder, ProcessLauncher& launcher, const ConversionPaths& paths,
                    const std::string& mp3_bitrate, const std::string& description,
                    const Clock& clock);

// Makes the AMR file of a recording from its WAV file, in-process. True when it was made.
bool convert_to_amr(const ConversionPaths& paths, const std::string& description,
                    const Clock& clock);

// Runs "ffmpeg -version" and waits for it: true when it ends with status 0, false when the
// program is missing, cannot be started or ends with another status. Prints nothing itself.
bool probe_ffmpeg(ProcessLauncher& launcher);

}  // namespace halvane
