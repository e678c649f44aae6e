/*
 * Moves audio blocks from the ring through the detector and hands the results to the pages, the
 * meters and the heard store. read paces the work and calls detect for each block. Level and
 * frequency are published through atomics for other threads, while the clip queue has no lock and
 * belongs to the calling thread.
 */
#include "detection/block_detection.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "audio/devices.h"
#include "base/health.h"
#include "base/log.h"
#include "base/wait.h"
#include "settings/settings.h"

namespace halvane {
namespace {

// How long a cycle waits for a block; after a busy cycle the detector catches up with at most
// kCatchUpBlocks blocks at once.
constexpr double kBlockWait = 0.2;
constexpr int kCatchUpBlocks = 50;

}  // namespace

void BlockDetection::read(RingReader& reader, const std::function<bool()>& give_up) {
  if (stop_requested()) return;
  std::optional<AudioBlock> block = reader.next(kBlockWait, give_up);
  for (int n = 0; block && n < kCatchUpBlocks && !stop_requested(); ++n) {
    detect(*block);
    // After the 50th block nothing more is fetched, since a block taken from the reader here would
    // be dropped undetected when the loop ends.
    block = n + 1 < kCatchUpBlocks ? reader.next(0) : std::nullopt;
  }
  if (const long long lost = reader.take_lost(); lost > 0) {
    say(Severity::warning,
        "the detector fell " + std::to_string(lost) + " audio block(s) behind and skipped them");
  }
}

void BlockDetection::detect(const AudioBlock& raw) {
  auto settings = current_settings();
  std::vector<int16_t> block =
      raw.channels == 2 ? select_channel(raw.samples, settings->audio_channel) : raw.samples;
  if (block.empty()) return;

  long long level = 0;
  for (int16_t s : block) level = std::max<long long>(level, std::llabs(s));
  max_audio_level_ = level;

  const double now = raw.wall;
  auto result =
      detector_.step(block, level, settings->audio_threshold, settings->tone_offset, tones_, now);
  // Below the squelch freq_ is left alone, so it holds the last frequency heard, not the current
  // one.
  if (result.above_threshold) {
    freq_ = result.freq;
    health_counters().block_above_squelch();
  }
  for (const ToneSet& record : result.matches) {
    if (repeats_.new_page(record, raw.sequence)) page_(record, raw.sequence);
  }
  const Spectrum& spectrum = detector_.spectrum();
  meters_.block(level, result.above_threshold,
                result.above_threshold ? spectrum.refined_peak() : 0);
  if (auto heard = finder_.step(result, spectrum, now, tones_)) {
    if (save_clip_) {
      waiting_for_clip_.push_back(std::move(*heard));
    } else {
      heard_->record(*heard);
    }
  }
  // Entries whose tail has been read get their clip and go to the store, in the order heard.
  while (!waiting_for_clip_.empty()) {
    // Only the front entry is examined, so one still waiting holds back those behind it. An entry
    // at time 100 with tones of 1 and 3 seconds and a tail of 2 is released by the first block
    // timed 106 or later.
    Heard& first = waiting_for_clip_.front();
    double end = first.time;
    for (const HeardTone& tone : first.tones) end += tone.seconds;
    if (now < end + clip_tail_) break;
    first.clip = save_clip_(first);
    heard_->record(first);
    waiting_for_clip_.erase(waiting_for_clip_.begin());
  }
}

}  // namespace halvane
