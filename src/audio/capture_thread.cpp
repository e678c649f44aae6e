/*
 * Runs the loop that moves blocks from the capture source to the ring. Each pass runs posted work,
 * calls the alive hook, reads once and either writes the block or sleeps until something is due.
 * One condition variable serves both directions: it wakes the sleeping loop for work or a stop,
 * and wakes stop() when the loop has finished.
 */
#include "audio/capture_thread.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "audio/block_ring.h"
#include "audio/capture.h"
#include "audio/thread_priority.h"
#include "base/clock.h"
#include "base/trace.h"
#include "base/workers.h"

namespace halvane {
namespace {

// Longest sleep while capture is down, so that posted work and a stop are not held up.
constexpr double kDownSleep = 0.2;

}  // namespace

CaptureThread::CaptureThread(CaptureSource& source, BlockRing& ring, CaptureThreadOptions options)
    : source_(source), ring_(ring), options_(std::move(options)) {
  if (!options_.channels) options_.channels = [] { return 1; };
  if (options_.clock == nullptr) options_.clock = &system_clock();
}

CaptureThread::~CaptureThread() {
  // A read the device never returns from keeps the thread: it is left running, named.
  if (!stop()) abandon_thread("audio capture", "the capture thread", std::move(thread_));
}

void CaptureThread::start() {
  std::lock_guard lock(mutex_);
  // A thread that stop() gave up on is still joinable, so a second one never starts beside it.
  if (thread_.joinable()) return;
  stopping_ = false;
  finished_ = false;
  thread_ = std::thread([this] { run(); });
}

bool CaptureThread::stop(double grace) {
  stopping_ = true;
  wake_.notify_all();
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return true;
  // Posted work may call stop(), but a thread cannot join itself; the loop ends once the current
  // batch is done.
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  // join() has no time limit, so finished_ is awaited first; a read that hangs costs only the
  // grace period.
  if (!wake_.wait_for(lock, std::chrono::duration<double>(grace), [this] { return finished_; })) {
    return false;
  }
  lock.unlock();
  thread_.join();
  return true;
}

void CaptureThread::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  wake_.notify_all();
}

std::string CaptureThread::scheduling() const {
  std::lock_guard lock(mutex_);
  return scheduling_;
}

void CaptureThread::raise_priority() {
  const std::string got = raise_thread_priority();
  std::lock_guard lock(mutex_);
  scheduling_ = got;
}

void CaptureThread::run_posted() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    // The batch is taken out under the lock and run without it, so an item may call post(); what
    // it adds waits for the next pass.
    work.swap(posted_);
  }
  for (auto& item : work) {
    try {
      item();
    } catch (const std::exception& e) {
      print_trace("capture thread", e);
    }
  }
}

void CaptureThread::run() {
  if (options_.raise_priority) raise_priority();
  while (!stopping_) {
    run_posted();
    if (stopping_) break;
    if (options_.alive) options_.alive();
    std::optional<std::vector<int16_t>> block = source_.read(options_.channels());
    if (block) {
      const double monotonic = options_.clock->monotonic();
      const double wall = options_.clock->now();
      ring_.write(block->data(), block->size(), std::max(1, source_.stream_channels()), monotonic,
                  wall);
      continue;
    }
    // Capture is down: wait for the next reopen attempt, a posted change or the stop.
    const double sleep = std::clamp(source_.seconds_to_next_attempt(), 0.01, kDownSleep);
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::duration<double>(sleep),
                   [this] { return stopping_.load() || !posted_.empty(); });
  }
  {
    // Set after the last use of source_, which is what lets the caller of stop() take the source
    // over.
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  wake_.notify_all();
}

}  // namespace halvane
