// Live listening: the channel the program monitors, streamed to the browsers that ask for it.
//
// The stream is a consumer of the block ring with a cursor of its own, on a thread of its own:
// it never runs on the capture thread and never slows it. While nobody listens the thread
// sleeps and reads nothing; with the first listener it starts at the newest block, and it stops
// reading when the last one goes.
//
// What a listener receives, in order: one text message, a JSON object
//   {"type":"listen","format":"s16le","channels":1,"rate":11025}
// then one binary message per block: the block's samples of the monitored channel (the left or
// the right one of a stereo capture, as the settings choose), 16-bit signed little-endian.
//
// Each listener has a queue and a writer thread of its own, so a listener whose connection is
// slow holds only its writer. A listener whose queue would pass `max_queued_seconds` of audio
// cannot keep up: it is dropped (its queue emptied, its connection cut off) with a line in the
// log, and the others go on. The queue bound keeps what a listener hears within a second or two
// of the air; the page's own buffer keeps its share small.
//
// A listener is known by a key of the caller's (the web server's connection); remove() joins
// its writer and must come once per add(), from the connection's close. The destructor cuts
// off every listener still there and joins all threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/block_ring.h"

namespace halvane {

struct ListenOptions {
  const BlockRing* ring = nullptr;
  // The channel of a stereo capture that is monitored (0 left, 1 right); read per block.
  std::function<int()> channel;
  int rate = 11025;
  // Audio queued for one listener beyond which it is dropped.
  double max_queued_seconds = 1.0;
  // Listeners at once; further ones are refused (full()).
  std::size_t max_listeners = 8;
};

class ListenStream {
 public:
  // The way to one listener. `write` sends one message and may block while the connection is
  // slow; false when it failed. `cut_off` makes a write in progress fail and the connection
  // close; it is called at most once, never after remove() has returned.
  struct Sink {
    std::function<bool(const std::string& message, bool binary)> write;
    std::function<void()> cut_off;
  };

  explicit ListenStream(ListenOptions options);
  ~ListenStream();
  ListenStream(const ListenStream&) = delete;
  ListenStream& operator=(const ListenStream&) = delete;

  // Whether another listener would pass the limit.
  bool full() const;
  std::size_t max_listeners() const { return options_.max_listeners; }
  // A new listener from `address`; false (and nothing added) when full.
  bool add(const void* key, const std::string& address, Sink sink);
  void remove(const void* key);
  std::size_t listeners() const;
  // Blocks read from the ring so far.
  long long blocks_read() const { return blocks_read_.load(); }

  // The first message and the message for one block.
  std::string start_message() const;
  static std::string block_message(const AudioBlock& block, int channel);

 private:
  struct Listener;
  void run();
  void send_all(const std::string& message);

  ListenOptions options_;
  std::size_t max_queued_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<const void*, std::shared_ptr<Listener>> listeners_;
  bool stopping_ = false;
  std::atomic<long long> blocks_read_{0};
  std::thread reader_;
};

}  // namespace halvane
