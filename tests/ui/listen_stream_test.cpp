// The live-listening stream against a real block ring and listeners of the test's own: what a
// listener receives, when the ring is read, and a listener that cannot keep up.
#include "ui/listen_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/capture_stdout.h"
#include "support/eventually.h"

namespace halvane {
namespace {

using test_support::eventually;

constexpr int kFrames = 1000;

// A listener that keeps what it is sent; with `hold`, every write waits until it is cut off.
struct Listener {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> messages;
  bool hold = false;
  bool cut = false;

  ListenStream::Sink sink() {
    return {[this](const std::string& message, bool binary) {
              std::unique_lock lock(mutex);
              cv.wait(lock, [this] { return !hold || cut; });
              if (cut) return false;
              messages.emplace_back(message, binary);
              return true;
            },
            [this] {
              std::lock_guard lock(mutex);
              cut = true;
              cv.notify_all();
            }};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  bool was_cut() {
    std::lock_guard lock(mutex);
    return cut;
  }
};

// One mono block of kFrames samples, all `value`.
void write_block(BlockRing& ring, int16_t value) {
  const std::vector<int16_t> samples(kFrames, value);
  ring.write(samples.data(), samples.size(), 1, 0, 0);
}

TEST(ListenStream, MessagesAreTheRateThenTheMonitoredChannelAsLittleEndianPcm) {
  BlockRing ring(16, 4096);
  ListenStream stream(ListenOptions{&ring, nullptr});
  const auto start = nlohmann::json::parse(stream.start_message());
  EXPECT_EQ(start, (nlohmann::json{
                       {"type", "listen"}, {"format", "s16le"}, {"channels", 1}, {"rate", 11025}}));

  AudioBlock stereo;
  stereo.channels = 2;
  stereo.samples = {1, -2, 0x1234, 0x7fff, -32768, 5};
  struct Case {
    int channel;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {0, {0x01, 0x00, 0x34, 0x12, 0x00, 0x80}},
      {1, {0xfe, 0xff, 0xff, 0x7f, 0x05, 0x00}},
      {7, {0x01, 0x00, 0x34, 0x12, 0x00, 0x80}},  // no such channel: the first
  };
  for (const Case& c : cases) {
    const std::string out = ListenStream::block_message(stereo, c.channel);
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.end()), c.bytes) << c.channel;
  }
}

TEST(ListenStream, ReadsTheRingOnlyWhileSomeoneListensAndSendsEachBlockInOrder) {
  BlockRing ring(64, 4096);
  ListenOptions options{&ring, nullptr};
  options.max_listeners = 1;
  ListenStream stream(options);
  const int key = 0;

  for (int i = 0; i < 5; ++i) write_block(ring, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(stream.blocks_read(), 0);

  Listener first, second;
  ASSERT_TRUE(stream.add(&key, "127.0.0.1", first.sink()));
  EXPECT_TRUE(stream.full());
  EXPECT_FALSE(stream.add(&second, "127.0.0.1", second.sink()));
  // The first message goes out at once; blocks from before the listener came are not sent.
  ASSERT_TRUE(eventually([&] { return first.count() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int16_t value = 1; value <= 3; ++value) write_block(ring, value);
  ASSERT_TRUE(eventually([&] { return first.count() == 4; }));
  {
    std::lock_guard lock(first.mutex);
    EXPECT_FALSE(first.messages[0].second);
    for (int16_t value = 1; value <= 3; ++value) {
      const auto& [message, binary] = first.messages[static_cast<std::size_t>(value)];
      EXPECT_TRUE(binary);
      ASSERT_EQ(message.size(), 2u * kFrames);
      EXPECT_EQ(message[0], static_cast<char>(value));
    }
  }
  EXPECT_EQ(stream.blocks_read(), 3);

  stream.remove(&key);
  EXPECT_EQ(stream.listeners(), 0u);
  EXPECT_FALSE(first.was_cut());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader sees nobody left
  const long long read = stream.blocks_read();
  for (int i = 0; i < 5; ++i) write_block(ring, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(stream.blocks_read(), read);
}

TEST(ListenStream, AListenerThatCannotKeepUpIsDroppedAndTheOthersHearEverything) {
  BlockRing ring(256, 4096);
  ListenOptions options{&ring, nullptr};
  options.max_queued_seconds = 0.5;  // 5 blocks of 1000 frames at 11025 frames/s
  ListenStream stream(options);
  Listener slow, fast;
  slow.hold = true;
  const int slow_key = 0, fast_key = 0;
  test_support::CapturedStdout out;
  ASSERT_TRUE(stream.add(&slow_key, "10.0.0.7", slow.sink()));
  ASSERT_TRUE(stream.add(&fast_key, "10.0.0.8", fast.sink()));
  ASSERT_TRUE(eventually([&] { return fast.count() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Blocks come at the pace the fast listener takes them; the slow one takes none.
  for (std::size_t i = 0; i < 20; ++i) {
    write_block(ring, static_cast<int16_t>(i));
    ASSERT_TRUE(eventually([&] { return fast.count() == i + 2; })) << i;
  }
  EXPECT_TRUE(slow.was_cut());
  EXPECT_EQ(slow.count(), 0u);
  EXPECT_EQ(ring.head(), 20u);  // the writer went on throughout
  stream.remove(&slow_key);
  stream.remove(&fast_key);
  const std::string log = out.take();
  EXPECT_NE(log.find("Live listener from 10.0.0.7 dropped: it could not keep up"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("10.0.0.8 dropped"), std::string::npos) << log;
}

}  // namespace
}  // namespace halvane
