/*
 * Turns a recording's WAV into the MP3 and AMR files that e-mails carry. choose_mp3_encoder yields
 * the Mp3Encoder value that the caller then passes to convert_to_mp3. Both conversions run their
 * encoder, have require_content check the result, and end in converted() or failed(). The helpers
 * report trouble by throwing, and the two convert functions turn a std::exception into a printed
 * warning and a false return. No state is kept here between calls.
 */
#include "alerts/convert.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "alerts/audio_files.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "settings/settings.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kAmrHeaderBytes = 6;  // "#!AMR\n"

// Throws unless `path` is a file with more in it than `header` bytes; a file with no more is
// removed, so no e-mail carries it.
void require_content(const std::string& path, std::uintmax_t header = 0) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) throw std::runtime_error("no file " + path + " was made");
  // With the 6-byte AMR magic as `header`, a 7-byte file passes, while one of exactly 6 bytes is
  // removed and reported as holding no audio.
  if (size > header) return;
  // Reusing `ec` keeps a failed removal from replacing the reason thrown below.
  fs::remove(path, ec);
  throw std::runtime_error(path + (size == 0 ? " is empty" : " holds no audio"));
}

// ffmpeg writes to a name of its own, renamed over the MP3 path once it is checked, so a
// reader never sees a half-made or empty file.
void ffmpeg_mp3(ProcessLauncher& launcher, const ConversionPaths& paths, int kbps) {
  const std::string part = paths.mp3 + ".ffmpeg-part";
  std::error_code ec;
  // A leftover from an earlier run must go first: -n makes ffmpeg refuse to overwrite an existing
  // output.
  fs::remove(part, ec);
  try {
    // "-f mp3" is needed because ffmpeg cannot tell the format from the ".ffmpeg-part" ending.
    const int status = launcher.run(
        {"ffmpeg", "-n", "-i", paths.wav, "-b:a", std::to_string(kbps) + "k", "-f", "mp3", part});
    if (status != 0) throw std::runtime_error("ffmpeg ended with status " + std::to_string(status));
    require_content(part);
    fs::rename(part, paths.mp3);
  } catch (...) {
    // require_content may already have removed the file; removing a missing one is no error.
    fs::remove(part, ec);
    throw;
  }
}

bool converted(const char* kind, const std::string& description, const Clock& clock) {
  say(std::string("done converting to ") + kind + " " + description + " " +
      display_time(clock.now()));
  return true;
}

bool failed(const char* kind, const std::string& description, const std::exception& e) {
  say(Severity::warning, std::string(kind) + " creation failed - " + description + ": " + e.what());
  return false;
}

}  // namespace

Mp3Encoder choose_mp3_encoder(ProcessLauncher& launcher) {
  Mp3Encoder encoder = Mp3Encoder::kInProcess;
  std::string mp3 = "in-process (" + mp3_encoder_name() + ")";
  if (!mp3_encoder_built_in()) {
    const bool found = probe_ffmpeg(launcher);
    say(found ? "FFMPEG FOUND" : "FFMPEG NOT FOUND");
    encoder = found ? Mp3Encoder::kFfmpeg : Mp3Encoder::kNone;
    mp3 = found ? "ffmpeg" : "none (the MP3 lists get the WAV file)";
  }
  say("Encoders: MP3 " + mp3 + ", AMR in-process (opencore-amrnb)");
  return encoder;
}

bool convert_to_mp3(Mp3Encoder encoder, ProcessLauncher& launcher, const ConversionPaths& paths,
                    const std::string& mp3_bitrate, const std::string& description,
                    const Clock& clock) {
  try {
    // value_or evaluates its argument on every call, so kDefaultMp3Bitrate must itself parse, even
    // when `mp3_bitrate` is good.
    const int kbps =
        parse_mp3_bitrate(mp3_bitrate).value_or(*parse_mp3_bitrate(kDefaultMp3Bitrate));
    switch (encoder) {
      case Mp3Encoder::kInProcess:
        encode_mp3(paths.wav, paths.mp3, kbps);
        break;
      case Mp3Encoder::kFfmpeg:
        ffmpeg_mp3(launcher, paths, kbps);
        break;
      case Mp3Encoder::kNone:
        // Caught below like an encoder failure, so the caller gets the warning line and false.
        throw std::runtime_error("there is no MP3 encoder");
    }
    require_content(paths.mp3);
    return converted("MP3", description, clock);
  } catch (const std::exception& e) {
    return failed("MP3", description, e);
  }
}

bool convert_to_amr(const ConversionPaths& paths, const std::string& description,
                    const Clock& clock) {
  try {
    encode_amr_nb(paths.wav, paths.amr);
    require_content(paths.amr, kAmrHeaderBytes);
    return converted("AMR", description, clock);
  } catch (const std::exception& e) {
    return failed("AMR", description, e);
  }
}

bool probe_ffmpeg(ProcessLauncher& launcher) {
  try {
    // A launch that throws counts the same as a non-zero status: ffmpeg is not usable.
    return launcher.run({"ffmpeg", "-version"}) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace halvane
