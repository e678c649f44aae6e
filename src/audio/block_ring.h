// The block ring: the capture thread's blocks, kept for a while, read by many consumers.
//
// One writer (the capture thread) appends blocks: interleaved samples, the channel count, the
// monotonic and wall time of the block's last sample, its peak magnitude and a sequence number
// counted from 0. The ring keeps the newest `capacity` blocks (at least 90 s of audio at the
// capture's block size). The writer never waits: there is no lock at all. Each slot carries a
// stamp (sequence + 1 of the block it holds, 0 while it is being written); a reader copies a
// slot and checks the stamp before and after the copy, so a slot overwritten under it is seen
// as gone, never as torn data. Samples (through atomic_ref) and times are atomics, so the copy
// is not a data race. Readers sleep on a counter that the writer bumps and wakes after every
// block (base/word_wait.h).
//
// A consumer reads through its own RingReader (a cursor). One that falls behind by more than
// the ring holds loses its oldest blocks: it skips to the oldest block still held, and the
// blocks it missed are reported to it (lost(), take_lost()) and to the lost-blocks counter of
// /metrics. Nothing a reader does slows the writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halvane {

struct AudioBlock {
  std::vector<int16_t> samples;  // interleaved
  int channels = 1;
  double monotonic = 0;  // of the last sample
  double wall = 0;       // of the last sample, seconds since the epoch
  int peak = 0;          // largest magnitude of any sample
  uint64_t sequence = 0;

  int frames() const { return channels > 0 ? static_cast<int>(samples.size()) / channels : 0; }
};

// Largest magnitude of the samples (32768 for -32768), 0 for none.
int peak_of(const int16_t* samples, std::size_t count);

class BlockRing {
 public:
  // `capacity` blocks of at most `max_samples` samples each; both at least 1.
  BlockRing(std::size_t capacity, std::size_t max_samples);
  ~BlockRing();
  BlockRing(const BlockRing&) = delete;
  BlockRing& operator=(const BlockRing&) = delete;

  // Blocks holding `seconds` of audio at `frames_per_block` frames per block, 11025 frames/s.
  static std::size_t blocks_for(double seconds, int frames_per_block);

  // Writer (one thread at a time). Samples beyond max_samples are cut. Never blocks; returns
  // the block's sequence number.
  uint64_t write(const int16_t* samples, std::size_t count, int channels, double monotonic,
                 double wall);

  // The sequence number the next block will carry (blocks written so far).
  uint64_t head() const { return head_.load(std::memory_order_acquire); }
  // The oldest sequence number that may still be held.
  uint64_t oldest() const;
  std::size_t capacity() const { return capacity_; }
  // Channel count of the newest block (0 before the first).
  int channels() const { return last_channels_.load(std::memory_order_acquire); }

  enum class Copy { ok, not_yet, gone };
  // Copies block `sequence` into `out` when it is still held and whole.
  Copy copy(uint64_t sequence, AudioBlock& out) const;
  // Waits until a block with this sequence number has been written or `seconds` have passed;
  // true when it has. `give_up` (when set) is asked after every wake: true ends the wait.
  bool wait_for(uint64_t sequence, double seconds, const std::function<bool()>& give_up = {}) const;
  // The word readers sleep on: bumping it and waking its sleepers (base/word_wait.h) makes
  // every waiting reader look again, e.g. at its give_up.
  std::atomic<uint32_t>& wake_word() const { return generation_; }

 private:
  struct Slot;
  struct FreeStorage {
    void operator()(int16_t* p) const;
  };
  const std::size_t capacity_;
  const std::size_t max_samples_;
  // The samples of all slots in one page-aligned block, each slot starting on a page: memory
  // is taken only as far as blocks fill it, a page per page of samples written.
  std::unique_ptr<int16_t[], FreeStorage> storage_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<uint64_t> head_{0};
  std::atomic<int> last_channels_{0};
  // Bumped after every block; readers sleep on it.
  mutable std::atomic<uint32_t> generation_{0};
};

class RingReader {
 public:
  // Reads from block `from` on (head() for "from the next block").
  RingReader(const BlockRing& ring, uint64_t from);

  // The next block, waiting up to `seconds` for it (0: only one that is there) or until
  // `give_up` says so (BlockRing::wait_for). Skips blocks that are gone, counting them as lost.
  std::optional<AudioBlock> next(double seconds, const std::function<bool()>& give_up = {});
  // Sequence number of the next block this reader will return.
  uint64_t position() const { return position_; }
  // Blocks lost so far, and since the last take_lost().
  long long lost() const { return lost_; }
  long long take_lost();

 private:
  const BlockRing& ring_;
  uint64_t position_;
  long long lost_ = 0;
  long long lost_taken_ = 0;
};

}  // namespace halvane
