// Time to turn a 15-second recording into its MP3 and AMR files: the whole conversion as an
// alert sequence runs it (ffmpeg for the MP3, the ffmpeg AMR attempt, and the in-process AMR
// encoder where ffmpeg has no AMR encoder), and its in-process parts on their own.
// The "x_realtime" counter is seconds of audio handled per second of work.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "alerts/audio_files.h"
#include "alerts/convert.h"
#include "base/clock.h"
#include "base/process.h"

namespace {

namespace fs = std::filesystem;
using namespace halvane;

constexpr double kSeconds = 15.0;

// A voice-like test signal: two tones with a slow amplitude swing.
std::vector<int16_t> recording() {
  const auto n = static_cast<size_t>(kSeconds * kWavSampleRate);
  std::vector<int16_t> samples(n);
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / kWavSampleRate;
    double swing = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
    samples[i] = static_cast<int16_t>(
        swing * (6000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1250 * t)));
  }
  return samples;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "halvane_convert_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make scratch dir");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void set_realtime(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// CPU seconds used so far by waited-for child processes (the ffmpeg runs).
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_ConvertRecording(benchmark::State& state) {
  ScratchDir dir;
  ConversionPaths paths{dir.file("bench.wav"), dir.file("bench.mp3"), dir.file("bench.amr")};
  write_wav(paths.wav, recording());
  const double children_before = children_cpu_seconds();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(paths.mp3);
    fs::remove(paths.amr);
    state.ResumeTiming();
    convert_recording(system_launcher(), paths, "16k", "Bench", system_clock());
  }
  if (!fs::exists(paths.mp3) || !fs::exists(paths.amr)) state.SkipWithError("no MP3 or AMR made");
  set_realtime(state);
  // The CPU column counts this process only; this is the ffmpeg runs' share per conversion.
  state.counters["ffmpeg_cpu_ms"] =
      (children_cpu_seconds() - children_before) * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConvertRecording)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_EncodeAmrInProcess(benchmark::State& state) {
  ScratchDir dir;
  const std::string wav = dir.file("bench.wav");
  write_wav(wav, recording());
  for (auto _ : state) encode_amr_nb(wav, dir.file("bench.amr"));
  set_realtime(state);
}
BENCHMARK(BM_EncodeAmrInProcess)->Unit(benchmark::kMillisecond);

void BM_WriteWav(benchmark::State& state) {
  ScratchDir dir;
  const std::vector<int16_t> samples = recording();
  for (auto _ : state) write_wav(dir.file("bench.wav"), samples);
  set_realtime(state);
}
BENCHMARK(BM_WriteWav)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
