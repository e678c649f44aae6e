#include "audio/block_ring.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "audio/audio.h"
#include "base/health.h"
#include "base/page_memory.h"
#include "base/word_wait.h"

namespace halvane {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Every field is an atomic (the samples through atomic_ref): a reader may copy a slot while the
// writer overwrites it, and finds out from the stamp afterwards. Data stores are release and data
// loads acquire, so the stamp cleared before the writes is seen by a reader that saw any of them.
struct BlockRing::Slot {
  std::atomic<uint64_t> stamp{0};  // sequence + 1 of the block held; 0 while written or empty
  std::atomic<uint32_t> count{0};
  std::atomic<int> channels{1};
  std::atomic<int> peak{0};
  std::atomic<double> monotonic{0};
  std::atomic<double> wall{0};
  // Plain storage in the ring's block, accessed only through std::atomic_ref; left
  // uninitialised (a one-channel capture touches half of each slot).
  int16_t* samples = nullptr;
};

void BlockRing::FreeStorage::operator()(int16_t* p) const { free_pages(p); }

namespace {

// A slot's share of the storage in samples: max_samples rounded up to whole pages. Slots of
// separate heap blocks would each have the allocator's header on a page of its own, so every
// slot would take a page before anything was written and a one-channel block would span two.
std::size_t slot_stride(std::size_t max_samples) {
  const std::size_t page = page_size();
  const std::size_t bytes = max_samples * sizeof(int16_t);
  return (bytes + page - 1) / page * page / sizeof(int16_t);
}

int16_t* page_aligned_samples(std::size_t count) {
  return static_cast<int16_t*>(allocate_pages(count * sizeof(int16_t)));
}

}  // namespace

int peak_of(const int16_t* samples, std::size_t count) {
  int peak = 0;
  for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
  return peak;
}

BlockRing::BlockRing(std::size_t capacity, std::size_t max_samples)
    : capacity_(std::max<std::size_t>(1, capacity)),
      max_samples_(std::max<std::size_t>(1, max_samples)),
      storage_(page_aligned_samples(capacity_ * slot_stride(max_samples_))),
      slots_(std::make_unique<Slot[]>(capacity_)) {
  const std::size_t stride = slot_stride(max_samples_);
  for (std::size_t i = 0; i < capacity_; ++i) slots_[i].samples = storage_.get() + i * stride;
}

BlockRing::~BlockRing() = default;

std::size_t BlockRing::blocks_for(double seconds, int frames_per_block) {
  return static_cast<std::size_t>(std::ceil(seconds * kSampleRate / frames_per_block));
}

uint64_t BlockRing::write(const int16_t* samples, std::size_t count, int channels, double monotonic,
                          double wall) {
  const uint64_t sequence = head_.load(std::memory_order_relaxed);
  Slot& slot = slots_[sequence % capacity_];
  count = std::min(count, max_samples_);
  slot.stamp.store(0, std::memory_order_release);
  slot.count.store(static_cast<uint32_t>(count), std::memory_order_release);
  slot.channels.store(channels, std::memory_order_release);
  slot.peak.store(peak_of(samples, count), std::memory_order_release);
  slot.monotonic.store(monotonic, std::memory_order_release);
  slot.wall.store(wall, std::memory_order_release);
  for (std::size_t i = 0; i < count; ++i) {
    std::atomic_ref<int16_t>(slot.samples[i]).store(samples[i], std::memory_order_release);
  }
  slot.stamp.store(sequence + 1, std::memory_order_release);
  last_channels_.store(channels, std::memory_order_release);
  head_.store(sequence + 1, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  wake_word_waiters(generation_);
  return sequence;
}

uint64_t BlockRing::oldest() const {
  const uint64_t head = this->head();
  // The slot after the newest may be under the writer already: it is not counted as held.
  return head + 1 > capacity_ ? head + 1 - capacity_ : 0;
}

BlockRing::Copy BlockRing::copy(uint64_t sequence, AudioBlock& out) const {
  if (sequence >= head()) return Copy::not_yet;
  const Slot& slot = slots_[sequence % capacity_];
  if (slot.stamp.load(std::memory_order_acquire) != sequence + 1) return Copy::gone;
  const std::size_t count =
      std::min<std::size_t>(slot.count.load(std::memory_order_acquire), max_samples_);
  out.channels = slot.channels.load(std::memory_order_acquire);
  out.peak = slot.peak.load(std::memory_order_acquire);
  out.monotonic = slot.monotonic.load(std::memory_order_acquire);
  out.wall = slot.wall.load(std::memory_order_acquire);
  out.samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.samples[i] = std::atomic_ref<int16_t>(slot.samples[i]).load(std::memory_order_acquire);
  }
  out.sequence = sequence;
  // Overwritten while it was copied: gone.
  if (slot.stamp.load(std::memory_order_acquire) != sequence + 1) return Copy::gone;
  return Copy::ok;
}

bool BlockRing::wait_for(uint64_t sequence, double seconds,
                         const std::function<bool()>& give_up) const {
  const double deadline = steady_seconds() + std::max(0.0, seconds);
  for (;;) {
    // Read before the conditions, so that a change after them ends the sleep at once.
    const uint32_t generation = generation_.load(std::memory_order_acquire);
    if (head() > sequence) return true;
    if (give_up && give_up()) return false;
    const double left = deadline - steady_seconds();
    if (left <= 0) return false;
    wait_on_word(generation_, generation, left);
  }
}

RingReader::RingReader(const BlockRing& ring, uint64_t from) : ring_(ring), position_(from) {}

std::optional<AudioBlock> RingReader::next(double seconds, const std::function<bool()>& give_up) {
  if (!ring_.wait_for(position_, seconds, give_up)) return std::nullopt;
  AudioBlock block;
  for (;;) {
    switch (ring_.copy(position_, block)) {
      case BlockRing::Copy::ok:
        ++position_;
        return block;
      case BlockRing::Copy::not_yet:
        return std::nullopt;
      case BlockRing::Copy::gone: {
        // Overtaken by the writer: on to the oldest block held, with a block of slack so that
        // the next copy is not overtaken at once.
        const uint64_t to = std::max(position_ + 1, ring_.oldest() + 1);
        const auto skipped = static_cast<long long>(std::min(to, ring_.head()) - position_);
        position_ += static_cast<uint64_t>(skipped);
        lost_ += skipped;
        health_counters().ring_blocks_lost(skipped);
        break;
      }
    }
  }
}

long long RingReader::take_lost() {
  const long long lost = lost_ - lost_taken_;
  lost_taken_ = lost_;
  return lost;
}

}  // namespace halvane
