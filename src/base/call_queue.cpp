/*
 * Hands functions from posting threads to the thread that drains the queue. post() appends under
 * the mutex and then signals both kinds of sleeper: a run_for() on the condition variable and a
 * thread on the registered word. run_for() and run_pending() take calls from the front, checking
 * for a stop request before each one.
 */
#include "base/call_queue.h"

#include <chrono>

#include "base/trace.h"
#include "base/wait.h"
#include "base/word_wait.h"

namespace halvane {
namespace {

// An exception derived from std::exception ends here as a trace, so the calls queued behind it
// still run.
void run_call(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    print_trace("page call", e);
  }
}

}  // namespace

void CallQueue::post(std::function<void()> call) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // Bumped while the mutex is held, so wake_on_post() cannot swap the word while a post is using
    // it.
    if (wake_word_ != nullptr) {
      wake_word_->fetch_add(1, std::memory_order_acq_rel);
      wake_word_waiters(*wake_word_);
    }
  }
  cv_.notify_one();
}

bool CallQueue::has_calls() {
  std::lock_guard lock(mutex_);
  return !calls_.empty();
}

void CallQueue::wake_on_post(std::atomic<uint32_t>* word) {
  std::lock_guard lock(mutex_);
  wake_word_ = word;
}

void CallQueue::run_for(double seconds) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(seconds));
  std::unique_lock lock(mutex_);
  while (!stop_requested()) {
    if (!cv_.wait_until(lock, deadline, [this] { return !calls_.empty(); })) return;
    auto call = std::move(calls_.front());
    calls_.pop_front();
    // Unlocked while the call runs, so that it can post() further calls itself: the mutex is not
    // recursive.
    lock.unlock();
    run_call(call);
    lock.lock();
  }
}

void CallQueue::run_pending() {
  // No wait at all: a condition variable's wait with a deadline already passed still costs
  // system calls, and this runs once per main-loop cycle.
  std::unique_lock lock(mutex_);
  while (!calls_.empty() && !stop_requested()) {
    auto call = std::move(calls_.front());
    calls_.pop_front();
    lock.unlock();
    run_call(call);
    lock.lock();
  }
}

CallQueue& main_loop_calls() {
  static CallQueue queue;
  return queue;
}

}  // namespace halvane
