// Calls queued for the main-loop thread.
//
// Page calls that touch the capture stream or the readouts run on the main-loop thread, one at
// a time and only between two block reads: other threads post them here, and the main loop
// runs them at the start of its next cycle. The main loop sleeps on a word (the block ring's)
// until the next block or a call; a post bumps that word and wakes it, so a call is run at
// once however long the loop would have slept. A call that must wait for slow work runs that
// work on a worker thread and posts its answer, so no call keeps the loop from its next read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace halvane {

class CallQueue {
 public:
  void post(std::function<void()> call);
  // Runs queued calls as they arrive until `seconds` have passed (or stop is requested).
  void run_for(double seconds);
  // Runs the calls already queued, without waiting.
  void run_pending();
  // True when calls are queued.
  bool has_calls();
  // Every later post also bumps `word` and wakes its sleepers (nullptr: none). Once this
  // returns, no post touches the word set before.
  void wake_on_post(std::atomic<uint32_t>* word);

 private:
  std::mutex mutex_;
  std::atomic<uint32_t>* wake_word_ = nullptr;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
};

CallQueue& main_loop_calls();

}  // namespace halvane
