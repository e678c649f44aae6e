// The block ring: blocks come out whole and in order with their times and peaks, a reader
// that falls behind skips to what is still held and is told how many it lost, and a writer
// racing a reader never hands it a torn block (also run under ThreadSanitizer).
#include "audio/block_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/call_queue.h"
#include "base/health.h"

namespace halvane {
namespace {

void write_block(BlockRing& ring, int value, std::size_t count = 8, int channels = 1) {
  const std::vector<int16_t> samples(count, static_cast<int16_t>(value));
  ring.write(samples.data(), samples.size(), channels, 100.0 + value, 5000.0 + value);
}

TEST(BlockRing, BlocksComeOutInOrderWithTheirTimesAndPeak) {
  BlockRing ring(4, 8);
  RingReader reader(ring, ring.head());
  EXPECT_FALSE(reader.next(0));
  const std::vector<int16_t> first{1, -300, 20, 4, 5, 6};  // peak by magnitude
  EXPECT_EQ(ring.write(first.data(), first.size(), 2, 10.5, 7000.5), 0u);
  write_block(ring, 3, 12);  // cut to the slot's 8 samples
  EXPECT_EQ(ring.channels(), 1);

  auto a = reader.next(0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->samples, first);
  EXPECT_EQ(a->channels, 2);
  EXPECT_EQ(a->frames(), 3);
  EXPECT_EQ(a->peak, 300);
  EXPECT_EQ(a->monotonic, 10.5);
  EXPECT_EQ(a->wall, 7000.5);
  EXPECT_EQ(a->sequence, 0u);
  auto b = reader.next(0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->samples.size(), 8u);
  EXPECT_EQ(b->sequence, 1u);
  EXPECT_EQ(b->wall, 5003.0);
  EXPECT_FALSE(reader.next(0.01));
  EXPECT_EQ(reader.lost(), 0);
  EXPECT_EQ(peak_of(std::vector<int16_t>{-32768}.data(), 1), 32768);
}

struct BehindCase {
  std::size_t capacity;
  int written;
  uint64_t from;
  long long lost;
  int first_read;
};

TEST(BlockRing, AReaderThatFellBehindLosesItsOldestBlocksAndIsTold) {
  const std::vector<BehindCase> cases = {
      {4, 3, 0, 0, 0},   // all still held
      {4, 4, 0, 0, 0},   // the oldest is held until the writer comes round to its slot
      {4, 10, 0, 8, 8},  // far behind: on to the newest but one (one block of slack)
      {4, 10, 5, 3, 8},  // just behind
      {4, 10, 7, 0, 7},  // the oldest held
      {90, 100, 50, 0, 50},
  };
  for (const BehindCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " " << c.written << " " << c.from);
    BlockRing ring(c.capacity, 8);
    for (int i = 0; i < c.written; ++i) write_block(ring, i);
    RingReader reader(ring, c.from);
    const long long before = health_counters().snapshot().ring_blocks_lost;
    auto block = reader.next(0);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->sequence, static_cast<uint64_t>(c.first_read));
    EXPECT_EQ(block->samples[0], c.first_read);
    EXPECT_EQ(reader.lost(), c.lost);
    EXPECT_EQ(reader.take_lost(), c.lost);
    EXPECT_EQ(reader.take_lost(), 0);
    EXPECT_EQ(health_counters().snapshot().ring_blocks_lost - before, c.lost);
    int read = 1;
    while (reader.next(0)) ++read;
    EXPECT_EQ(read + c.lost, c.written - static_cast<int>(c.from));
  }
}

TEST(BlockRing, BlocksForCoversTheTime) {
  EXPECT_EQ(BlockRing::blocks_for(90, 2048), 485u);  // 90 * 11025 / 2048 = 484.5
  EXPECT_GE(BlockRing::blocks_for(100, 2048) * 2048, 100u * 11025);
}

// A writer far faster than the reader: every block the reader gets is whole (all its samples
// carry its own sequence number), sequences only grow, and read + lost adds up to written.
TEST(BlockRingThreads, AWriterRacingReadersNeverHandsOutATornBlock) {
  constexpr int kBlocks = 20000;
  constexpr std::size_t kSamples = 512;
  BlockRing ring(8, kSamples);
  std::atomic<bool> torn{false};
  std::vector<std::thread> readers;
  std::vector<long long> got(3, 0), lost(3, 0);
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      RingReader reader(ring, 0);
      long long last = -1;
      while (last < kBlocks - 1) {
        auto block = reader.next(2.0);
        if (!block) break;
        const auto expected = static_cast<int16_t>(block->sequence % 30000);
        for (int16_t s : block->samples) {
          if (s != expected) torn = true;
        }
        if (static_cast<long long>(block->sequence) <= last) torn = true;
        if (block->monotonic != static_cast<double>(block->sequence)) torn = true;
        last = static_cast<long long>(block->sequence);
        ++got[r];
      }
      lost[r] = reader.lost();
    });
  }
  std::vector<int16_t> samples(kSamples);
  for (int i = 0; i < kBlocks; ++i) {
    std::fill(samples.begin(), samples.end(), static_cast<int16_t>(i % 30000));
    ring.write(samples.data(), samples.size(), 1, i, i);
    if (i % 64 == 0) std::this_thread::yield();
  }
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(got[r] + lost[r], kBlocks) << r;
    EXPECT_GT(got[r], 0) << r;
  }
}

TEST(BlockRingThreads, AWaitingReaderWakesWhenTheBlockIsWritten) {
  BlockRing ring(4, 8);
  RingReader reader(ring, 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_block(ring, 9);
  });
  auto block = reader.next(10.0);
  writer.join();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->samples[0], 9);
}

// The main loop sleeps on the ring until the next block or a page call: a call posted to the
// queue that wakes the ring's word ends the wait at once, without a block; a block still ends
// it as before.
TEST(BlockRingThreads, APostedCallEndsTheWaitForABlock) {
  BlockRing ring(4, 8);
  RingReader reader(ring, 0);
  CallQueue calls;
  calls.wake_on_post(&ring.wake_word());
  const auto give_up = [&] { return calls.has_calls(); };

  const auto start = std::chrono::steady_clock::now();
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calls.post([] {});
  });
  EXPECT_FALSE(reader.next(10.0, give_up));
  poster.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  calls.run_pending();
  EXPECT_FALSE(calls.has_calls());

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_block(ring, 7);
  });
  auto block = reader.next(10.0, give_up);
  writer.join();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->samples[0], 7);

  // Unhooked: a post no longer touches the ring's word.
  calls.wake_on_post(nullptr);
  const uint32_t word = ring.wake_word().load();
  calls.post([] {});
  EXPECT_EQ(ring.wake_word().load(), word);
}

}  // namespace
}  // namespace halvane
