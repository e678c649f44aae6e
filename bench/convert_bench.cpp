// Time to turn a 15-second recording into its MP3 and AMR files: the MP3 with the in-process
// encoder and with ffmpeg (the fallback of a build without LAME), the in-process AMR, and the
// WAV writing.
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

// Argument 0: in-process MP3 encoder; 1: ffmpeg.
void BM_ConvertMp3(benchmark::State& state) {
  const Mp3Encoder encoder = state.range(0) == 0 ? Mp3Encoder::kInProcess : Mp3Encoder::kFfmpeg;
  ScratchDir dir;
  ConversionPaths paths{dir.file("bench.wav"), dir.file("bench.mp3"), dir.file("bench.amr")};
  write_wav(paths.wav, recording());
  const double children_before = children_cpu_seconds();
  bool made = true;
  for (auto _ : state) {
    made =
        convert_to_mp3(encoder, system_launcher(), paths, "32k", "Bench", system_clock()) && made;
  }
  if (!made) state.SkipWithError("no MP3 made");
  set_realtime(state);
  // The CPU column counts this process only; this is the ffmpeg runs' share per conversion.
  state.counters["ffmpeg_cpu_ms"] =
      (children_cpu_seconds() - children_before) * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConvertMp3)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->UseRealTime();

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
