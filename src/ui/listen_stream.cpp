/*
 * Fans audio blocks out from one reader thread to a writer thread per listener. run() sleeps until
 * listeners_ has an entry, then turns each block it reads into bytes once, and send_all() copies
 * them into the queues that write_loop() empties into the sinks. mutex_ guards the map and
 * stopping_, each listener's own mutex its queue and flags; where both are held, mutex_ comes
 * first. A stopped listener stays in the map, counting toward the limit, until remove() or the
 * destructor takes it out and joins its writer.
 */
#include "ui/listen_stream.h"

#include <deque>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/log.h"
#include "base/trace.h"

namespace halvane {

namespace {
// How long the reader waits for a block before it looks at the listeners again.
constexpr double kBlockWait = 0.2;
}  // namespace

struct ListenStream::Listener {
  std::string address;
  Sink sink;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> queue;  // the first message is text, the rest binary
  std::size_t queued_bytes = 0;
  bool started = false;  // the first message has been taken by the writer
  bool closing = false;  // nothing more is sent
  bool cut = false;      // the sink has been cut off
  std::thread writer;

  // Called with `mutex` held.
  void stop(bool cut_connection) {
    closing = true;
    queue.clear();
    queued_bytes = 0;
    // send_all() and a failed write can both get here for one listener; `cut` lets only the first
    // of them call the sink.
    if (cut_connection && !cut && sink.cut_off) {
      cut = true;
      sink.cut_off();
    }
    wake.notify_all();
  }

  void write_loop() {
    for (;;) {
      std::string message;
      bool binary = false;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return closing || !queue.empty(); });
        // Tested before the queue is used, since stop() wakes the writer with the queue already
        // empty.
        if (closing) return;
        message = std::move(queue.front());
        queue.pop_front();
        queued_bytes -= message.size();
        binary = started;
        started = true;
      }
      // Written with the mutex released, so that a slow connection blocks neither send_all() nor
      // the stop() that would cut it off.
      if (!sink.write(message, binary)) {
        std::lock_guard lock(mutex);
        stop(true);
        return;
      }
    }
  }
};

// The product is cut to whole samples before it becomes bytes: 1.0 s at 11025 gives 11025 samples,
// so 22050 bytes.
ListenStream::ListenStream(ListenOptions options)
    : options_(std::move(options)),
      max_queued_bytes_(static_cast<std::size_t>(options_.max_queued_seconds * options_.rate) *
                        sizeof(int16_t)) {
  reader_ = std::thread([this] { run(); });
}

ListenStream::~ListenStream() {
  std::map<const void*, std::shared_ptr<Listener>> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taking the map over leaves a late remove() nothing to find, and lets the writers be joined
    // without holding mutex_.
    left.swap(listeners_);
    wake_.notify_all();
  }
  reader_.join();
  for (auto& [key, listener] : left) {
    {
      std::lock_guard lock(listener->mutex);
      listener->stop(true);
    }
    if (listener->writer.joinable()) listener->writer.join();
  }
}

bool ListenStream::full() const {
  std::lock_guard lock(mutex_);
  return listeners_.size() >= options_.max_listeners;
}

std::size_t ListenStream::listeners() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

bool ListenStream::add(const void* key, const std::string& address, Sink sink) {
  auto listener = std::make_shared<Listener>();
  listener->address = address;
  listener->sink = std::move(sink);
  const std::string first = start_message();
  listener->queue.push_back(first);
  listener->queued_bytes = first.size();
  std::lock_guard lock(mutex_);
  if (stopping_ || listeners_.size() >= options_.max_listeners || listeners_.count(key) != 0) {
    return false;
  }
  try {
    // The thread holds a plain pointer, so the listener must outlive it: whoever takes the entry
    // out of the map keeps a shared_ptr until the join.
    listener->writer = std::thread([raw = listener.get()] { raw->write_loop(); });
  } catch (const std::system_error& e) {
    print_trace("starting a live listener's writer", e);
    return false;
  }
  listeners_[key] = std::move(listener);
  wake_.notify_all();
  say("Live listening from " + address + " started");
  return true;
}

void ListenStream::remove(const void* key) {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(mutex_);
    const auto found = listeners_.find(key);
    if (found == listeners_.end()) return;
    listener = found->second;
    listeners_.erase(found);
  }
  {
    std::lock_guard lock(listener->mutex);
    // The connection is going on its own: it is not cut off any more.
    listener->cut = true;
    listener->stop(false);
  }
  // Waits for a write in progress to return, as nothing on this path interrupts it.
  if (listener->writer.joinable()) listener->writer.join();
  say("Live listening from " + listener->address + " ended");
}

std::string ListenStream::start_message() const {
  return nlohmann::json{
      {"type", "listen"}, {"format", "s16le"}, {"channels", 1}, {"rate", options_.rate}}
      .dump();
}

std::string ListenStream::block_message(const AudioBlock& block, int channel) {
  const int channels = block.channels > 0 ? block.channels : 1;
  // A channel the block does not have falls back to the first one.
  if (channel < 0 || channel >= channels) channel = 0;
  const int frames = block.frames();
  std::string out(static_cast<std::size_t>(frames) * 2, '\0');
  for (int i = 0; i < frames; ++i) {
    // Unsigned, so that the shift brings in no sign bits: -2 becomes 0xFFFE and is sent as FE FF.
    const auto value =
        static_cast<uint16_t>(block.samples[static_cast<std::size_t>(i) * channels + channel]);
    out[2 * i] = static_cast<char>(value & 0xff);
    out[2 * i + 1] = static_cast<char>(value >> 8);
  }
  return out;
}

void ListenStream::send_all(const std::string& message) {
  std::lock_guard lock(mutex_);
  for (auto& [key, listener] : listeners_) {
    std::lock_guard listener_lock(listener->mutex);
    if (listener->closing) continue;
    // Reaching the bound exactly is allowed: with 22050, 22000 queued bytes take 50 more, but not
    // 52.
    if (listener->queued_bytes + message.size() > max_queued_bytes_) {
      say("Live listener from " + listener->address +
          " dropped: it could not keep up with the audio");
      // cut_off runs here with both mutexes held, so it must not call remove() on this thread.
      listener->stop(true);
      continue;
    }
    listener->queued_bytes += message.size();
    listener->queue.push_back(message);
    listener->wake.notify_one();
  }
}

void ListenStream::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !listeners_.empty(); });
    if (stopping_) return;
    // Released while reading, so that add() and remove() need not wait for a block.
    lock.unlock();
    // From the newest block on: a listener hears what is on the air now.
    RingReader reader(*options_.ring, options_.ring->head());
    for (;;) {
      {
        std::lock_guard check(mutex_);
        if (stopping_ || listeners_.empty()) break;
      }
      const std::optional<AudioBlock> block = reader.next(kBlockWait);
      if (!block) continue;
      ++blocks_read_;
      const int channel = options_.channel ? options_.channel() : 0;
      send_all(block_message(*block, channel));
    }
    lock.lock();
  }
}

}  // namespace halvane
