#include "alerts/convert.h"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "alerts/audio_files.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "base/trace.h"

namespace halvane {
namespace {

constexpr char kAmrFailedLine[] = "AMR creation failed - check ffmpeg build";

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// How far the ffmpeg AMR run got.
enum class AmrRun { kNotAttempted, kCouldNotStart, kRan };

// Makes the AMR file in-process when ffmpeg left none. An AMR file that existed before the
// conversion is never touched.
void finish_amr(const ConversionPaths& paths, bool amr_existed_before, AmrRun run) {
  if (amr_existed_before) return;
  if (file_exists(paths.amr)) {
    if (run == AmrRun::kRan) say("AMR made by ffmpeg");
    return;
  }
  if (!file_exists(paths.wav)) return;  // nothing was recorded: nothing to convert
  try {
    encode_amr_nb(paths.wav, paths.amr);
    say(run == AmrRun::kRan ? "ffmpeg made no AMR file - encoded AMR in-process"
                            : "ffmpeg could not run - encoded AMR in-process");
  } catch (const std::exception& e) {
    print_trace("encode AMR in-process", e);
    say(kAmrFailedLine);
  }
}

}  // namespace

void convert_recording(ProcessLauncher& launcher, const ConversionPaths& paths,
                       const std::string& mp3_bitrate, const std::string& description,
                       const Clock& clock) {
  try {
    const bool amr_existed_before = file_exists(paths.amr);
    AmrRun amr_run = AmrRun::kNotAttempted;
    bool mp3_started = false;
    try {
      launcher.run({"ffmpeg", "-n", "-i", paths.wav, "-b:a", mp3_bitrate, paths.mp3});
      mp3_started = true;
      say("done converting to MP3 " + description + " " + display_time(clock.now()));
    } catch (const std::exception& e) {
      print_trace("convert to MP3", e);
    }
    if (mp3_started) {
      try {
        amr_run = AmrRun::kCouldNotStart;
        launcher.run({"ffmpeg", "-n", "-i", paths.wav, "-ac", "1", "-ar", "8000", "-ab", "10.2k",
                      paths.amr});
        amr_run = AmrRun::kRan;
        say("done converting to AMR " + description + " " + display_time(clock.now()));
      } catch (const std::exception&) {
        say(kAmrFailedLine);
      }
    }
    finish_amr(paths, amr_existed_before, amr_run);
  } catch (const std::exception& e) {
    print_trace("convert recording", e);
  }
}

bool probe_ffmpeg(ProcessLauncher& launcher) {
  try {
    return launcher.run({"ffmpeg", "-version"}) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace halvane
