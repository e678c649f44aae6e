// The detector's cost per block: the frequency estimate (window, FFT, peak), the scan of the
// active tone sets, and the whole step with 10, 100 and 1000 active tone sets.
//
// The step prints one frequency line per block above the threshold; the console is sent to
// /dev/null while the step is measured so that the figures do not depend on the terminal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "detection/detector.h"
#include "detection/tone_table.h"

namespace {

using halvane::Detector;
using halvane::ToneSet;
using halvane::ToneTable;

std::vector<int16_t> sine_block(double hz) {
  std::vector<int16_t> block(2048);
  for (std::size_t n = 0; n < block.size(); ++n) {
    block[n] =
        static_cast<int16_t>(std::lround(9000 * std::sin(2 * std::numbers::pi * hz * n / 11025.0)));
  }
  return block;
}

// A mix of tone sets as a county's tone file holds them: mostly A/B sets (1 s A, 3 s B, some
// with a gap), every fourth one a long tone, frequencies spread over the paging band.
void fill_table(ToneTable& table, int count) {
  for (int i = 0; i < count; ++i) {
    ToneSet r;
    r.description = "Station " + std::to_string(i);
    r.toneTolerance = 0.02;
    double a = 330.5 + 7.3 * (i % 300);
    // Keep the long tones clear of the measured 1000 Hz block: a matching set would be made
    // inactive by its alert in the program, so steady matches are not the common case.
    if (std::fabs(a - 1000) < 40) a += 80;
    const double b = 2800.0 - 5.1 * (i % 400);
    if (i % 4 == 3) {
      r.toneType = "longTone";
      r.longTone = a;
      r.toneArray.assign(30, a);
    } else {
      r.toneType = "abTone";
      r.Atone = a;
      r.Btone = b;
      r.toneArray.assign(5, a);
      r.toneArray.insert(r.toneArray.end(), i % 3 == 0 ? 2 : 0, 0.001);
      r.toneArray.insert(r.toneArray.end(), 15, b);
    }
    table.store(r);
  }
}

// Sends standard output to /dev/null for its lifetime.
class SilencedStdout {
 public:
  SilencedStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int saved_ = -1;
};

void BM_Estimate(benchmark::State& state) {
  Detector detector;
  const auto block = sine_block(1000);
  for (auto _ : state) benchmark::DoNotOptimize(detector.estimate(block, 0.0));
}
BENCHMARK(BM_Estimate);

// The match scan alone, over a history that holds a steady tone (the A tone of some sets).
void BM_Scan(benchmark::State& state) {
  ToneTable table;
  fill_table(table, static_cast<int>(state.range(0)));
  std::array<double, halvane::kHistoryLength> history;
  history.fill(1000.317);
  for (auto _ : state) {
    int found = 0;
    table.for_each_active([&](const ToneSet& r) {
      found += Detector::matches(r.toneArray, history, r.toneTolerance) ? 1 : 0;
    });
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Scan)->Arg(10)->Arg(100)->Arg(1000);

// The whole step for a block above the threshold, console line included.
void BM_Step(benchmark::State& state) {
  ToneTable table;
  fill_table(table, static_cast<int>(state.range(0)));
  Detector detector;
  const auto block = sine_block(1000);
  std::size_t matches = 0;
  {
    SilencedStdout quiet;
    for (auto _ : state) {
      auto result = detector.step(block, 5000, 100, 0.0, table, 1734273123.5);
      matches += result.matches.size();
    }
  }
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_Step)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
