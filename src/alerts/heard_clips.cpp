/*
 * Cuts the audio of a heard tone sequence out of the block ring into a mono WAV file, and later
 * looks after the folder those files gather in. Saving, lookup and pruning share no state but the
 * folder itself: there is no index and no lock, so each call asks the disk afresh. The name test
 * guards both lookup and pruning, so a foreign file is neither offered nor deleted.
 */
#include "alerts/heard_clips.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "alerts/audio_files.h"
#include "audio/devices.h"
#include "audio/ring_clip.h"
#include "base/calendar.h"
#include "base/log.h"

namespace halvane {

namespace fs = std::filesystem;

namespace {

std::vector<int16_t> mono_of(const RingClip& clip, const std::string& channel) {
  if (clip.channels != 2) return clip.samples;
  if (channel == "left" || channel == "right") return select_channel(clip.samples, channel);
  std::vector<int16_t> mixed(clip.samples.size() / 2);
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    // The sum is an int, so two samples of 30000 add up to 60000 without overflow and their mean
    // fits 16 bits again.
    mixed[i] = static_cast<int16_t>((clip.samples[2 * i] + clip.samples[2 * i + 1]) / 2);
  }
  return mixed;
}

std::string stamp_of(double time) {
  const auto t = static_cast<std::time_t>(time);
  std::tm local{};
  local_calendar(t, local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

bool is_heard_clip_name(const std::string& name) {
  constexpr std::string_view prefix = "heard-", suffix = ".wav";
  // The name must be longer than the 10 characters of prefix and suffix, which refuses
  // "heard-.wav" and keeps the subtraction below from wrapping.
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  // No slash or backslash passes, so a name joined to the folder cannot lead out of it. The cast
  // is needed because isalnum is undefined for negative values.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

HeardClips::HeardClips(std::string folder) : HeardClips(std::move(folder), Limits{}) {}

HeardClips::HeardClips(std::string folder, Limits limits)
    : folder_(std::move(folder)), limits_(limits) {}

std::string HeardClips::save(const BlockRing& ring, const Heard& heard,
                             const std::string& channel) {
  // Only the tone lengths are added, not gaps between them. Tones of 1 s and 3 s starting at 100
  // ask the ring for 99 to 104.5.
  double end = heard.time;
  for (const HeardTone& tone : heard.tones) end += tone.seconds;
  const RingClip clip =
      cut_from_ring(ring, heard.time - kLeadSeconds, end + kTailSeconds, kMaxSeconds);
  if (clip.samples.empty()) return "";
  try {
    fs::create_directories(folder_);
    const std::string stamp = stamp_of(heard.time);
    std::string name = "heard-" + stamp + ".wav";
    // The stamp has whole seconds of local time, so a second sequence in the same second, or a
    // clock set back, can meet a taken name.
    for (int n = 2; fs::exists(folder_ + "/" + name); ++n) {
      name = "heard-" + stamp + "-" + std::to_string(n) + ".wav";
    }
    write_wav(folder_ + "/" + name, mono_of(clip, channel));
    return name;
  } catch (const std::exception& e) {
    say(std::string("the audio of the tones heard was not kept: ") + e.what());
    return "";
  }
}

bool HeardClips::has(const std::string& name) const {
  std::error_code ec;
  return is_heard_clip_name(name) && fs::is_regular_file(folder_ + "/" + name, ec);
}

std::vector<Heard> HeardClips::present_only(std::vector<Heard> entries) const {
  for (Heard& heard : entries) {
    if (!heard.clip.empty() && !has(heard.clip)) heard.clip.clear();
  }
  return entries;
}

void HeardClips::prune(double now) {
  struct Clip {
    fs::path path;
    double modified;
    std::uintmax_t bytes;
  };
  std::vector<Clip> clips;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    if (!is_heard_clip_name(entry.path().filename().string())) continue;
    std::error_code e2;
    const auto written = entry.last_write_time(e2);
    const auto bytes = entry.file_size(e2);
    if (e2) continue;
    // The file clock may count from another epoch, so the time is converted to the system clock
    // before it is compared with `now`.
    const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    clips.push_back({entry.path(), std::chrono::duration<double>(since_epoch).count(), bytes});
  }
  // Newest first: what is kept is a front of the list.
  std::sort(clips.begin(), clips.end(),
            [](const Clip& a, const Clip& b) { return a.modified > b.modified; });
  std::uintmax_t total = 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    // Removed clips count too, so once the total passes the limit every older clip goes. With a
    // limit of 64 MB, sizes of 40, 30 and 10 give totals of 40, 70 and 80: only the first stays,
    // though the last would still fit.
    total += clips[i].bytes;
    const bool keep = i < limits_.max_files && total <= limits_.max_bytes &&
                      now - clips[i].modified <= limits_.keep_seconds;
    if (!keep) fs::remove(clips[i].path, ec);
  }
}

}  // namespace halvane
