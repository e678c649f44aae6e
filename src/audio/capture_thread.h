// The capture thread: the one reader of the capture device.
//
// It owns the CaptureSource from start() to stop(): it reads block after block, lets the
// source reopen the device (back-off, name matching) while capture is down, and writes every
// block into the block ring with the monotonic and wall time of its last sample. Before every
// read it calls `alive` (the stall watchdog's feed); a read that never returns therefore ends
// in the watchdog's handler. It does nothing else: the detector, recordings and listeners read
// the ring. Work that must touch the source (a device change from the pages) is handed over
// with post() and runs on this thread between two reads. The thread raises its own priority
// (audio/thread_priority.h: real-time scheduling, else a higher nice value on Linux); where that
// is refused it runs at normal priority and says nothing.
//
// The only locks it takes are the post queue's (held to move a few functions, never across
// I/O) and the source's own for its shared fields; the ring takes none.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvane {

class BlockRing;
class CaptureSource;
class Clock;

struct CaptureThreadOptions {
  std::function<int()> channels;  // channel count for reads and reopens (default 1)
  std::function<void()> alive;    // before every read (may be empty)
  const Clock* clock = nullptr;   // default: the system clock
  bool raise_priority = true;
};

class CaptureThread {
 public:
  CaptureThread(CaptureSource& source, BlockRing& ring, CaptureThreadOptions options);
  ~CaptureThread();
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;

  // Starts the thread; throws std::system_error when it cannot be started.
  void start();
  // Asks the thread to end and waits up to `grace` seconds for it; true when it ended (the
  // source may then be used by the caller). A thread stuck in a read is let go.
  bool stop(double grace = 2.0);
  // Runs `work` on the capture thread between two reads.
  void post(std::function<void()> work);
  // True on the capture thread itself (posted work runs there).
  bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // The scheduling the thread got (see raise_thread_priority()), "normal" before it starts.
  std::string scheduling() const;

 private:
  void run();
  void run_posted();
  void raise_priority();

  CaptureSource& source_;
  BlockRing& ring_;
  CaptureThreadOptions options_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> posted_;
  bool finished_ = false;
  std::string scheduling_ = "normal";
  std::thread thread_;
};

}  // namespace halvane
