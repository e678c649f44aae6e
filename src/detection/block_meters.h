// Measurements the pages ask for, taken from the blocks as the detector sees them: the refined
// frequency of a reference tone (calibration on the Tone check page) and the peak levels of the
// idle channel (the squelch suggestion).
//
// A request names its length in seconds (1 to 60) and a callback; block() is fed every block
// by the main loop and calls each request's callback, on that thread, once its blocks are in.
// At most 8 requests run at once; more are refused. Requests come from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace halvane {

struct ToneReading {
  double hz = 0;   // the reference tone on the reported scale; 0 when no steady tone was heard
  int blocks = 0;  // blocks measured
  int steady = 0;  // blocks above the squelch within 1 % of the median, the ones averaged
};

struct LevelReading {
  long long peak = 0;       // the highest block level
  long long suggested = 0;  // a squelch just above it
  int blocks = 0;
};

// The mean of the readings within 1 % of their median. Fewer than a quarter of the blocks, or
// fewer than 5, steady there: no tone (hz 0).
ToneReading read_tone(const std::vector<double>& refined_hz, int blocks);

// A squelch level just above the idle channel's peaks: a fifth above the peak and at least 20
// more, rounded up to tens; never below 1.
long long suggested_squelch(long long peak);

class BlockMeters {
 public:
  static constexpr double kBlockSeconds = 2048.0 / 11025;
  static constexpr std::size_t kMaxRequests = 8;

  // Throw std::invalid_argument for a length outside 1..60 s and std::runtime_error when too
  // many requests run.
  void measure_tone(double seconds, std::function<void(const ToneReading&)> done);
  void measure_levels(double seconds, std::function<void(const LevelReading&)> done);

  // One block: its level, whether it was above the squelch and its refined peak frequency.
  void block(long long level, bool above, double refined_hz);

 private:
  struct Request {
    bool tone = false;
    int remaining = 0, blocks = 0;
    std::vector<double> readings;
    long long peak = 0;
    std::function<void(const ToneReading&)> tone_done;
    std::function<void(const LevelReading&)> levels_done;
  };
  void add(double seconds, Request request);

  std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace halvane
