// Detection of the captured audio, block by block, on the main-loop thread.
//
// Each cycle takes the blocks the capture thread wrote to the ring since the last one: it waits
// a short while for the first, and after a busy cycle catches up with a bounded number at once,
// each block timed by its own wall clock; blocks the ring overwrote before they were read are
// said on the console. A block of a two-channel stream is reduced to the configured channel;
// its peak level and, above the squelch, its frequency are kept for the pages. The detector's
// matches that are pages of their own (RepeatGuard) go to `page` with the block that completed
// them; the tone finder's "heard" entries, with a clip of their audio, go to the heard store; the
// meters see every block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "audio/block_ring.h"
#include "detection/block_meters.h"
#include "detection/detector.h"
#include "detection/heard_log.h"
#include "detection/tone_finder.h"
#include "detection/tone_table.h"

namespace halvane {

class BlockDetection {
 public:
  using PageHeard = std::function<void(const ToneSet& record, uint64_t detected_block)>;

  BlockDetection(ToneTable& tones, PageHeard page) : tones_(tones), page_(std::move(page)) {}

  // Detects the blocks `reader` has ready (main-loop thread); returns early on a stop request,
  // and without a block when `give_up` (when set) turns true while it waits for the first.
  void read(RingReader& reader, const std::function<bool()>& give_up = {});
  void detect(const AudioBlock& block);
  void reset_history() { detector_.reset_history(); }

  // Any thread.
  double freq() const { return freq_.load(); }
  long long max_audio_level() const { return max_audio_level_.load(); }
  BlockMeters& meters() { return meters_; }
  // The tones heard with no tone set: heard.log until start-up sets the page journal's store.
  HeardStore& heard() { return *heard_; }
  // Start-up only, before the first block: where heard entries go, and what cuts an entry's
  // audio into a clip (the clip's name, "" for none).
  void set_heard_store(std::unique_ptr<HeardStore> store) { heard_ = std::move(store); }
  // The clip is cut once the blocks up to `tail_seconds` after the sequence's last tone have
  // been read, so that the ring holds them; the entry goes to the store then.
  using ClipSaver = std::function<std::string(const Heard& heard)>;
  void set_clip_saver(ClipSaver save, double tail_seconds) {
    save_clip_ = std::move(save);
    clip_tail_ = tail_seconds;
  }

 private:
  ToneTable& tones_;
  PageHeard page_;
  Detector detector_;
  RepeatGuard repeats_;
  ToneFinder finder_;
  std::unique_ptr<HeardStore> heard_ = std::make_unique<HeardFile>();
  ClipSaver save_clip_;
  double clip_tail_ = 0;
  std::vector<Heard> waiting_for_clip_;
  BlockMeters meters_;
  std::atomic<double> freq_{0};
  std::atomic<long long> max_audio_level_{0};
};

}  // namespace halvane
