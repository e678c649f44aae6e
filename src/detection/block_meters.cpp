/*
 * Collects block levels and tone frequencies for running measurements and reduces them to a result
 * when each one ends. Requests wait in a mutex-guarded list; block feeds them, removes those whose
 * block count is used up and passes their data through read_tone or suggested_squelch to the
 * callback.
 */
#include "detection/block_meters.h"

#include <algorithm>
#include <cmath>

namespace halvane {

ToneReading read_tone(const std::vector<double>& refined_hz, int blocks) {
  ToneReading reading;
  reading.blocks = blocks;
  if (refined_hz.empty()) return reading;
  std::vector<double> sorted = refined_hz;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2),
                   sorted.end());
  const double median = sorted[sorted.size() / 2];
  double sum = 0;
  for (double hz : refined_hz) {
    if (std::fabs(hz / median - 1) <= 0.01) {
      sum += hz;
      ++reading.steady;
    }
  }
  // Both limits must hold: of 40 blocks, 10 steady ones are enough and 9 are not. On this return
  // steady keeps its count while hz stays 0.
  if (reading.steady < 5 || reading.steady * 4 < blocks) return reading;
  reading.hz = sum / reading.steady;
  return reading;
}

long long suggested_squelch(long long peak) {
  // The fifth is rounded up. A peak of 101 gives max(121, 122) = 122, then 130; a silent channel
  // gives 20.
  const long long above = std::max(peak + 20, peak + (peak + 4) / 5);
  return std::max(1LL, (above + 9) / 10 * 10);
}

void BlockMeters::add(double seconds, Request request) {
  // Written as a negated range so that NaN is refused too.
  if (!(seconds >= 1 && seconds <= 60)) {
    throw std::invalid_argument("a measurement takes 1 to 60 seconds");
  }
  // Rounded up to whole blocks: 1 second is 5.4 blocks and becomes 6.
  request.remaining = static_cast<int>(std::ceil(seconds / kBlockSeconds));
  std::lock_guard lock(mutex_);
  if (requests_.size() >= kMaxRequests) {
    throw std::runtime_error("too many measurements at once; try again when one has ended");
  }
  requests_.push_back(std::move(request));
}

void BlockMeters::measure_tone(double seconds, std::function<void(const ToneReading&)> done) {
  Request r;
  r.tone = true;
  r.tone_done = std::move(done);
  add(seconds, std::move(r));
}

void BlockMeters::measure_levels(double seconds, std::function<void(const LevelReading&)> done) {
  Request r;
  r.levels_done = std::move(done);
  add(seconds, std::move(r));
}

void BlockMeters::block(long long level, bool above, double refined_hz) {
  std::vector<Request> finished;
  {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return;
    for (Request& r : requests_) {
      ++r.blocks;
      --r.remaining;
      r.peak = std::max(r.peak, level);
      if (r.tone && above && refined_hz > 0) r.readings.push_back(refined_hz);
    }
    auto done = std::stable_partition(requests_.begin(), requests_.end(),
                                      [](const Request& r) { return r.remaining > 0; });
    std::move(done, requests_.end(), std::back_inserter(finished));
    requests_.erase(done, requests_.end());
  }
  // The callbacks run after the lock is released, so one may start a new measurement without
  // deadlocking on the mutex.
  for (const Request& r : finished) {
    if (r.tone) {
      r.tone_done(read_tone(r.readings, r.blocks));
    } else {
      r.levels_done({r.peak, suggested_squelch(r.peak), r.blocks});
    }
  }
}

}  // namespace halvane
