// Blocks assembled from pieces of any size: every byte passed on once and in order, holes as
// silence, and a read that fails within its timeout when nothing comes.
#include "audio/block_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

#include "audio/audio.h"
#include "support/fake_clock.h"

namespace halvane {
namespace {

using test_support::FakeClock;

// A stream that delivers scripted pieces, bytes from a running counter or holes, in real time:
// each piece arrives `delay` seconds after its last byte has been captured at
// `bytes_per_second` (from the clock's time when the source was made). Counts the waits that
// slept and the rests (wake-ups).
class ScriptedSource : public FragmentSource {
 public:
  struct Step {
    std::size_t size;
    bool hole = false;
  };
  ScriptedSource(FakeClock& clock, const std::vector<Step>& steps, double bytes_per_second,
                 double delay = 0)
      : clock_(clock) {
    double at = clock.monotonic() + delay;
    for (const Step& step : steps) {
      std::vector<uint8_t> bytes(step.size);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(next_++ * 7 + 1);
      at += static_cast<double>(step.size) / bytes_per_second;
      pending_.push_back({std::move(bytes), step.hole, at});
    }
  }
  Piece peek() override {
    if (arrived_.empty()) return {};
    const Held& head = arrived_.front();
    return {head.hole ? nullptr : head.bytes.data(), head.bytes.size()};
  }
  void drop() override {
    if (arrived_.empty()) throw std::logic_error("drop without a piece");
    arrived_.pop_front();
  }
  void wait(double seconds) override {
    const double now = clock_.monotonic();
    if (pending_.empty() || pending_.front().at > now) {
      if (seconds <= 0) return;
      ++wakeups;
      const double until =
          pending_.empty() ? now + seconds : std::min(now + seconds, pending_.front().at);
      clock_.advance(until - now);
    }
    while (!pending_.empty() && pending_.front().at <= clock_.monotonic()) {
      arrived_.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
  }
  void rest(double seconds) override {
    ++wakeups;
    clock_.advance(std::max(0.0, seconds));
  }
  // Every byte scripted, holes as zeros: what the reads must hand back in total.
  std::vector<uint8_t> expected() const {
    std::vector<uint8_t> all;
    for (const auto* queue : {&arrived_, &pending_}) {
      for (const Held& held : *queue) {
        if (held.hole) {
          all.insert(all.end(), held.bytes.size(), 0);
        } else {
          all.insert(all.end(), held.bytes.begin(), held.bytes.end());
        }
      }
    }
    return all;
  }
  int wakeups = 0;

 private:
  struct Held {
    std::vector<uint8_t> bytes;
    bool hole;
    double at;
  };
  FakeClock& clock_;
  int next_ = 0;
  std::deque<Held> arrived_;
  std::deque<Held> pending_;
};

// One block of 2048 mono frames is 4096 bytes and lasts 0.186 s.
constexpr double kRate = 2 * 11025;

std::vector<uint8_t> read_blocks(BlockAssembler& assembler, FragmentSource& source,
                                 const std::vector<std::size_t>& reads) {
  std::vector<uint8_t> all;
  for (std::size_t bytes : reads) {
    std::vector<uint8_t> block(bytes, 0xAA);
    assembler.read(source, block.data(), block.size());
    all.insert(all.end(), block.begin(), block.end());
  }
  return all;
}

TEST(BlockAssembly, PiecesOfAnySizeMakeExactBlocks) {
  using Step = ScriptedSource::Step;
  struct Case {
    const char* name;
    std::vector<Step> pieces;
    std::vector<std::size_t> reads;
  };
  const std::vector<Case> cases = {
      {"a piece per block", {{4096}, {4096}, {4096}}, {4096, 4096, 4096}},
      {"smaller pieces", {{1000}, {1000}, {1000}, {1000}, {96}, {4096}}, {4096, 4096}},
      {"larger pieces, rest kept for the next read", {{10000}, {2288}}, {4096, 4096, 4096}},
      {"odd sizes, a sample split between pieces",
       {{3}, {4093}, {1}, {4095}, {4096}},
       {4096, 4096, 4096}},
      {"reads of other sizes than the pieces", {{4096}, {4096}, {4096}}, {200, 4096, 4096, 3896}},
      {"a hole passes on as silence", {{100}, {50, true}, {3946}}, {4096}},
      {"a hole split between reads", {{4000}, {200, true}, {3992}}, {4096, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(100);
    ScriptedSource source(clock, c.pieces, kRate);
    const std::vector<uint8_t> expected = source.expected();
    BlockAssembler assembler(clock, 3.0, kRate);
    const std::vector<uint8_t> got = read_blocks(assembler, source, c.reads);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    long holes = 0;
    for (const Step& step : c.pieces) holes += step.hole;
    EXPECT_EQ(assembler.holes(), holes);
  }
}

// The server sends a block in pieces, each some time after its audio was captured. The reader
// wakes about once per block, not once per piece, and hands every block on no later than the
// largest margin after the piece that completed it arrived. Where the pieces come on one
// rhythm with the blocks and within the largest margin, it learns how late they come and then
// wakes once per block (nearly: the margin shrinks slowly and is learned again); where a
// block's last piece comes later than that, it waits for that piece, twice per block at most.
TEST(BlockAssembly, TheReaderWakesAboutOncePerBlockNotPerPiece) {
  struct Case {
    std::size_t piece;
    double delay;
    double wakeups_per_block;  // at most, over 150 blocks
    double card_rate = 1.0;    // the sound card's clock against its nominal rate
  };
  const std::vector<Case> cases = {
      {4096, 0, 1.05},
      {4096, 0.008, 1.05},
      {1024, 0.012, 1.05},
      {2048, 0.017, 1.05},
      {512, 0.004, 1.05},
      {4096, 0.030, 1.05},
      {4096, 0.005, 1.1, 1.0003},
      {4096, 0.005, 1.2, 0.997},
      {4096, 0.005, 1.1, 0.9997},
      {1000, 0, 1.1},
      {1000, 0.005, 1.1},
      {1102, 0.003, 1.1},  // a null sink's 50 ms pieces
      {10000, 0.002, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.piece << " bytes, " << c.delay << " s late, card at " << c.card_rate);
    FakeClock clock(100);
    const std::size_t pieces = 160 * 4096 / c.piece + 1;
    const double rate = kRate * c.card_rate;
    ScriptedSource source(clock, std::vector<ScriptedSource::Step>(pieces, {c.piece}), rate,
                          c.delay);
    BlockAssembler assembler(clock, 3.0, kRate);
    std::vector<uint8_t> block(4096);
    const int warm_up = 10;
    const int blocks = 150;
    for (int i = 1; i <= warm_up + blocks; ++i) {
      if (i == warm_up + 1) source.wakeups = 0;
      assembler.read(source, block.data(), block.size());
      // The piece holding the block's last byte arrived at:
      const double last_piece = std::ceil(4096.0 * i / static_cast<double>(c.piece)) *
                                    static_cast<double>(c.piece) / rate +
                                c.delay;
      const double handed_on = clock.monotonic() - 100;
      EXPECT_GE(handed_on, last_piece - 1e-9) << i;
      EXPECT_LE(handed_on, last_piece + BlockAssembler::kMaxMargin + 1e-9) << i;
      EXPECT_GE(assembler.margin(), BlockAssembler::kMinMargin);
      EXPECT_LE(assembler.margin(), BlockAssembler::kMaxMargin);
    }
    EXPECT_LE(source.wakeups, c.wakeups_per_block * blocks);
  }
}

TEST(BlockAssembly, ABlockNotCompleteWithinTheTimeoutFailsTheRead) {
  FakeClock clock(100);
  // Half a block, then nothing: the server stopped answering.
  ScriptedSource source(clock, {{2048}}, kRate);
  BlockAssembler assembler(clock, 3.0, kRate);
  std::vector<uint8_t> block(4096);
  EXPECT_THROW(assembler.read(source, block.data(), block.size()), AudioError);
  EXPECT_NEAR(clock.monotonic(), 103.0, 1e-9);

  // A stream that trickles in at a twentieth of the rate never makes a read last longer either.
  FakeClock slow_clock(0);
  ScriptedSource slow(slow_clock, std::vector<ScriptedSource::Step>(100, {100}), kRate / 20);
  BlockAssembler slow_assembler(slow_clock, 3.0, kRate);
  EXPECT_THROW(slow_assembler.read(slow, block.data(), block.size()), AudioError);
  EXPECT_NEAR(slow_clock.monotonic(), 3.0, 1e-9);
}

// The source's failure (the server went away) ends the read at once.
TEST(BlockAssembly, TheSourcesFailureEndsTheRead) {
  struct Gone : FragmentSource {
    Piece peek() override { return {}; }
    void drop() override {}
    void wait(double) override { throw AudioError(-20001, "connection lost"); }
    void rest(double) override {}
  } gone;
  FakeClock clock(0);
  BlockAssembler assembler(clock, 3.0);
  std::vector<uint8_t> block(16);
  EXPECT_THROW(assembler.read(gone, block.data(), block.size()), AudioError);
  EXPECT_EQ(clock.monotonic(), 0);
}

}  // namespace
}  // namespace halvane
