// The PortAudio wrapper against the virtual audio device of scripts/audio: sound played into
// its "feed" sink is what a capture stream reads, and what a stream writes reaches "out".
// Each test makes sure the device runs (the start script is idempotent) and leaves it running.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <numbers>
#include <optional>
#include <thread>

#include "audio/audio.h"
#include "audio/block_ring.h"
#include "audio/capture.h"
#include "audio/capture_path.h"
#include "audio/capture_thread.h"
#include "audio/devices.h"
#include "audio/environment.h"
#include "base/process.h"
#include "support/audio_sanitizer_options.h"
#include "support/capture_stdout.h"
#include "support/scratch_dir.h"
#include "support/tones.h"

extern char** environ;

namespace halvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::peak;
using test_support::ScratchDir;

const std::string kScripts = std::string(HALVANE_SOURCE_DIR) + "/scripts/audio/";

std::string harness_dir() {
  const char* dir = std::getenv("AUDIO_HARNESS_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp/audio-harness";
}

// A program started from an argument list; ended and reaped when destroyed.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env = child_environment();
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGTERM);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Exit status, or -1 when it did not start or ended by a signal.
  int wait() {
    if (pid_ <= 0) return -1;
    if (!done_) {
      int st = 0;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      done_ = true;
    }
    return status_;
  }
  bool running() {
    if (pid_ <= 0 || done_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      done_ = true;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
};

int run(const std::vector<std::string>& args) { return Child(args).wait(); }

int start_harness() { return run({kScripts + "start"}); }
int stop_harness() { return run({kScripts + "stop"}); }

// Starts the device again however a test that stops it ends.
struct RestartHarness {
  ~RestartHarness() { start_harness(); }
};

std::vector<int16_t> read_raw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The samples of a WAV file (converted by sox, 16-bit, as many channels as it has).
std::vector<int16_t> wav_samples(const fs::path& wav) {
  const fs::path raw = wav.string() + ".raw";
  if (run({"/usr/bin/sox", wav.string(), "-t", "raw", "-e", "signed", "-b", "16", raw.string()}) !=
      0)
    return {};
  return read_raw(raw);
}

// The frequency with the most energy between 100 and 5000 Hz, to 1 Hz, in a Hann-windowed
// stretch of at most 4096 samples from the middle of `s`.
double dominant_frequency(const std::vector<int16_t>& s) {
  const std::size_t n = std::min<std::size_t>(s.size(), 4096);
  if (n < 64) return 0;
  const std::size_t from = (s.size() - n) / 2;
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                          static_cast<double>(n - 1));
    x[i] = w * s[from + i];
  }
  auto power = [&x](double f) {  // Goertzel
    const double coeff = 2 * std::cos(2 * std::numbers::pi * f / kSampleRate);
    double s1 = 0, s2 = 0;
    for (double v : x) {
      const double s0 = v + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
  };
  auto best_in = [&power](double lo, double hi, double step) {
    double best_f = lo, best_p = -1;
    for (double f = lo; f <= hi; f += step) {
      const double p = power(f);
      if (p > best_p) {
        best_p = p;
        best_f = f;
      }
    }
    return best_f;
  };
  const double coarse = best_in(100, 5000, 10);
  return best_in(coarse - 10, coarse + 10, 1);
}

// The middle part of the sound in `s`: between the first and the last non-zero sample,
// shortened by a fifth at each end.
std::vector<int16_t> middle_of_sound(const std::vector<int16_t>& s) {
  std::size_t first = 0, last = s.size();
  while (first < s.size() && s[first] == 0) ++first;
  while (last > first && s[last - 1] == 0) --last;
  const std::size_t cut = (last - first) / 5;
  return {s.begin() + static_cast<std::ptrdiff_t>(first + cut),
          s.begin() + static_cast<std::ptrdiff_t>(last - cut)};
}

int device_named(const std::vector<AudioDeviceInfo>& devices, const std::string& name) {
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (devices[i].name == name) return static_cast<int>(i);
  return -1;
}

// Reads blocks while `feed` plays the files, until it has ended and a silent block followed
// (at most `limit_s` seconds of audio).
template <class Stream>
std::vector<int16_t> read_while_feeding(Stream& stream, int frames,
                                        const std::vector<std::string>& files, double limit_s = 8) {
  std::vector<std::string> args = {kScripts + "feed", "--wait-capture", "5"};
  args.insert(args.end(), files.begin(), files.end());
  Child feeder(args);
  std::vector<int16_t> all;
  bool heard = false;
  const int max_blocks = static_cast<int>(limit_s * kSampleRate / frames);
  for (int i = 0; i < max_blocks; ++i) {
    std::vector<int16_t> block = stream.read(frames);
    all.insert(all.end(), block.begin(), block.end());
    const bool silent = peak(block) == 0;
    heard = heard || !silent;
    if (heard && silent && !feeder.running()) break;
  }
  EXPECT_EQ(feeder.wait(), 0) << "feed failed";
  return all;
}

class AudioReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Clients find the device as the program does: through /run/pulse/native.
    unsetenv("PULSE_SERVER");
    // And with the client's shared memory off, as the program runs: with it on, a server killed
    // while audio flows can deadlock a blocking read in the client library's teardown.
    static const PulseClientSetup pulse = configure_pulse_client();
    (void)pulse;
    dir_.emplace("halvane-audio");
    // Dither off, so silence is exact zeros and the samples are exactly known.
    run({"/usr/bin/sox", "-D", "-n", "-r", "11025", "-c", "1", "-b", "16", tone_1000(), "synth",
         "2", "sine", "1000", "vol", "0.5"});
    run({"/usr/bin/sox", "-D", "-n", "-r", "11025", "-c", "2", "-b", "16", stereo(), "synth", "2",
         "sine", "800", "sine", "1500", "vol", "0.5"});
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    ASSERT_EQ(start_harness(), 0) << "scripts/audio/start failed";
    ASSERT_TRUE(fs::exists(tone_1000()));
    ASSERT_TRUE(fs::exists(stereo()));
  }

  static std::string tone_1000() { return dir_->file("tone1000.wav"); }
  static std::string stereo() { return dir_->file("l800r1500.wav"); }

  // The index of "pulse" as device discovery picks it.
  static int pulse_index(AudioSystem& system) {
    testing::internal::CaptureStdout();
    DeviceDiscovery d = discover_devices(system.devices(), 0, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.inv_input_device_indices.at(d.input_device), "pulse");
    return d.input_device;
  }

  // Reads the 1000 Hz tone through a new system and capture stream.
  static void expect_capture_of_tone() {
    auto system = make_portaudio_system();
    const int dev = pulse_index(*system);
    auto stream = system->open_capture(dev, dev, 1, 2048);
    std::vector<int16_t> got = read_while_feeding(*stream, 2048, {tone_1000()});
    EXPECT_EQ(peak(got), 16384);
    EXPECT_NEAR(dominant_frequency(middle_of_sound(got)), 1000, 3);
  }

  static pid_t daemon_pid() {
    std::ifstream in(harness_dir() + "/pulseaudio.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  static inline std::optional<ScratchDir> dir_;
};

TEST_F(AudioReal, DevicesListPulseAndDefaultWithInputAndOutput) {
  auto system = make_portaudio_system();
  const auto devices = system->devices();
  for (const char* name : {"pulse", "default"}) {
    SCOPED_TRACE(name);
    const int i = device_named(devices, name);
    ASSERT_GE(i, 0);
    EXPECT_GT(devices[static_cast<std::size_t>(i)].max_input_channels, 0);
    EXPECT_GT(devices[static_cast<std::size_t>(i)].max_output_channels, 0);
  }
  EXPECT_EQ(pulse_index(*system), device_named(devices, "pulse"));
}

// Reads the 1000 Hz tone from `stream` (one channel, blocks of 2048) and compares it sample by
// sample with the file fed.
void expect_exact_capture_of_tone(CaptureStream& stream, const std::string& tone_file) {
  EXPECT_EQ(stream.channels(), 1);
  EXPECT_EQ(stream.read(0).size(), 0u);
  EXPECT_EQ(stream.read(100).size(), 100u);

  std::vector<int16_t> got = read_while_feeding(stream, 2048, {tone_file});
  ASSERT_EQ(got.size() % 2048, 0u);
  EXPECT_NEAR(dominant_frequency(middle_of_sound(got)), 1000, 3);

  // 11025 Hz material is neither resampled nor converted: with no overflow every sample comes
  // back unchanged, after the silence before it.
  const std::vector<int16_t> source = wav_samples(tone_file);
  ASSERT_EQ(source.size(), 22050u);
  if (stream.overflows() == 0) {
    auto first_nonzero = [](const std::vector<int16_t>& s) {
      return static_cast<std::size_t>(
          std::find_if(s.begin(), s.end(), [](int16_t v) { return v != 0; }) - s.begin());
    };
    const std::size_t shift = first_nonzero(got) - first_nonzero(source);
    ASSERT_LE(shift + source.size(), got.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < source.size(); ++i) differing += got[shift + i] != source[i];
    EXPECT_EQ(differing, 0u);
  } else {
    std::cout << "input overflows: " << stream.overflows() << ", exact comparison skipped\n";
  }
}

TEST_F(AudioReal, MonoCaptureReadsTheFedToneExactly) {
  auto system = make_portaudio_system();
  const int dev = pulse_index(*system);
  auto stream = system->open_capture(dev, dev, 1, 2048);
  expect_exact_capture_of_tone(*stream, tone_1000());
}

TEST_F(AudioReal, StereoCaptureSplitsIntoLeftAndRight) {
  auto system = make_portaudio_system();
  const int dev = pulse_index(*system);
  auto stream = system->open_capture(dev, dev, 2, 2048);
  EXPECT_EQ(stream->channels(), 2);
  std::vector<int16_t> got = read_while_feeding(*stream, 2048, {stereo()});
  ASSERT_EQ(got.size() % 4096, 0u);
  EXPECT_NEAR(dominant_frequency(middle_of_sound(select_channel(got, "left"))), 800, 3);
  EXPECT_NEAR(dominant_frequency(middle_of_sound(select_channel(got, "right"))), 1500, 3);
}

TEST_F(AudioReal, DuplexReadsTheFeedAndItsWritesReachTheOutput) {
  auto system = make_portaudio_system();
  const int dev = pulse_index(*system);
  auto stream = system->open_duplex(dev, dev, 1, 1024);
  EXPECT_EQ(stream->channels(), 1);

  const std::string out_wav = dir_->file("out.wav");
  Child recorder({kScripts + "record-out", "2", out_wav});
  Child feeder({kScripts + "feed", "--wait-capture", "5", tone_1000()});

  // Write-then-read loop, as a recording with live playback does: 440 Hz out, for 3.7 s.
  std::vector<int16_t> got;
  double phase = 0;
  for (int chunk = 0; chunk < 40; ++chunk) {
    std::vector<int16_t> in = stream->read(1024);
    ASSERT_EQ(in.size(), 1024u);
    got.insert(got.end(), in.begin(), in.end());
    std::vector<int16_t> out(1024);
    for (auto& v : out) {
      v = static_cast<int16_t>(16000 * std::sin(phase));
      phase += 2 * std::numbers::pi * 440 / kSampleRate;
    }
    stream->write(out);
  }
  EXPECT_EQ(feeder.wait(), 0);
  ASSERT_EQ(recorder.wait(), 0);

  EXPECT_EQ(peak(got), 16384);
  EXPECT_NEAR(dominant_frequency(middle_of_sound(got)), 1000, 3);

  const std::vector<int16_t> played = wav_samples(out_wav);
  ASSERT_EQ(played.size(), 22050u);
  const std::vector<int16_t> sound = middle_of_sound(played);
  EXPECT_NEAR(dominant_frequency(sound), 440, 3);
  EXPECT_GE(peak(sound), 15900);
  // Output gaps (runs of zeros inside the sine) are a timing figure, reported, not asserted.
  int gaps = 0;
  for (std::size_t i = 0, run_length = 0; i < sound.size(); ++i) {
    run_length = sound[i] == 0 ? run_length + 1 : 0;
    gaps += run_length == 8;
  }
  std::cout << "output gaps in " << sound.size() << " recorded samples: " << gaps << "\n";
  RecordProperty("output_gaps", gaps);
}

TEST_F(AudioReal, DuplexReadsWithoutWritesAfterStopAndStart) {
  auto system = make_portaudio_system();
  const int dev = pulse_index(*system);
  auto stream = system->open_duplex(dev, dev, 2, 1024);
  EXPECT_EQ(stream->channels(), 2);
  stream->read(1024);
  stream->stop();
  stream->start();
  // A recording without live playback only reads; the output side must not hold it up.
  std::vector<int16_t> got = read_while_feeding(*stream, 1024, {stereo()});
  EXPECT_NEAR(dominant_frequency(middle_of_sound(select_channel(got, "left"))), 800, 3);
  EXPECT_NEAR(dominant_frequency(middle_of_sound(select_channel(got, "right"))), 1500, 3);
}

TEST_F(AudioReal, OpeningWithBadArgumentsThrowsAudioError) {
  auto system = make_portaudio_system();
  const int n = static_cast<int>(system->devices().size());
  const int dev = pulse_index(*system);
  for (int bad : {-1, n, n + 100}) {
    EXPECT_THROW(system->open_capture(bad, dev, 1, 2048), AudioError) << bad;
    EXPECT_THROW(system->open_duplex(dev, bad, 1, 1024), AudioError) << bad;
  }
  try {
    system->open_capture(dev, dev, 1000, 2048);
    ADD_FAILURE() << "1000 channels opened";
  } catch (const AudioError& e) {
    EXPECT_NE(e.code(), 0);
    EXPECT_NE(std::string(e.what()), "");
  }
  // The system is still usable afterwards.
  auto stream = system->open_capture(dev, dev, 1, 2048);
  EXPECT_EQ(stream->read(2048).size(), 2048u);
}

TEST_F(AudioReal, StreamKeepsItsSystemAlive) {
  std::unique_ptr<CaptureStream> stream;
  {
    auto system = make_portaudio_system();
    const int dev = pulse_index(*system);
    stream = system->open_capture(dev, dev, 1, 2048);
  }
  EXPECT_EQ(stream->read(2048).size(), 2048u);
  stream.reset();
  // A new instance after the last one went away initialises the library afresh.
  auto again = make_portaudio_system();
  EXPECT_GE(device_named(again->devices(), "pulse"), 0);
}

TEST_F(AudioReal, KilledServerFailsReadsAndAFreshSystemRecovers) {
  RestartHarness restart;
  {
    auto system = make_portaudio_system();
    const int dev = pulse_index(*system);
    auto stream = system->open_capture(dev, dev, 1, 2048);
    stream->read(2048);

    const pid_t pid = daemon_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);

    // Reads fail within a few blocks and keep failing at once; the stream never recovers.
    const auto t0 = Clock::now();
    int code = 0, reads = 0;
    for (; reads < 20 && code == 0; ++reads) {
      try {
        stream->read(2048);
      } catch (const AudioError& e) {
        code = e.code();
      }
    }
    const double first_error_s = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_NE(code, 0) << "reads went on after the server died";
    std::cout << "first read error " << code << " after " << reads << " reads, " << first_error_s
              << " s\n";
    EXPECT_THROW(stream->read(2048), AudioError);
  }

  // While the server is down a fresh system finds no devices, and opening fails cleanly.
  {
    auto system = make_portaudio_system();
    EXPECT_TRUE(system->devices().empty());
    EXPECT_THROW(system->open_capture(0, 0, 1, 2048), AudioError);
  }

  ASSERT_EQ(start_harness(), 0);
  expect_capture_of_tone();
}

TEST_F(AudioReal, ReopenAfterServerRestartWhileAnotherInstanceIsAlive) {
  RestartHarness restart;
  // Another holder (say, a recording) keeps the library initialised, so the device list of a
  // new instance is the one from before the restart; reopening by index still works.
  auto holder = make_portaudio_system();
  const int dev = pulse_index(*holder);
  auto stream = holder->open_capture(dev, dev, 1, 2048);
  ASSERT_EQ(kill(daemon_pid(), SIGKILL), 0);
  EXPECT_THROW(
      {
        for (int i = 0; i < 20; ++i) stream->read(2048);
      },
      AudioError);
  stream.reset();
  ASSERT_EQ(start_harness(), 0);
  expect_capture_of_tone();
}

TEST_F(AudioReal, NoServerMeansNoDevices) {
  RestartHarness restart;
  ASSERT_EQ(stop_harness(), 0);
  {
    auto system = make_portaudio_system();
    EXPECT_TRUE(system->devices().empty());
  }
  ASSERT_EQ(start_harness(), 0);
  auto system = make_portaudio_system();
  EXPECT_GE(device_named(system->devices(), "pulse"), 0);
}

TEST_F(AudioReal, StreamsOpenAndCloseFromSeveralThreads) {
  auto system = make_portaudio_system();
  const int dev = pulse_index(*system);
  auto capture = system->open_capture(dev, dev, 1, 2048);
  // A recording thread opens and closes duplex streams, each through its own or the shared
  // instance, while the capture stream keeps reading on this thread.
  std::thread recorder([dev, shared = system] {
    for (int i = 0; i < 4; ++i) {
      auto own = i % 2 == 0 ? make_portaudio_system() : shared;
      auto duplex = own->open_duplex(dev, dev, 1, 1024);
      for (int k = 0; k < 3; ++k) duplex->write(duplex->read(1024));
      duplex->stop();
      duplex->start();
    }
  });
  for (int i = 0; i < 12; ++i) EXPECT_EQ(capture->read(2048).size(), 2048u);
  recorder.join();
}

#ifdef HALVANE_HAVE_PULSE
// The PulseAudio path: capture through the client library, one device, output through
// PortAudio.
TEST_F(AudioReal, PulseCaptureReadsTheFedToneExactlyAndStereoSplits) {
  auto system = make_pulse_system("pulse");
  const auto devices = system->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "pulse");
  EXPECT_EQ(try_pulse_capture(), "");
  {
    auto stream = system->open_capture(0, 0, 1, 2048);
    expect_exact_capture_of_tone(*stream, tone_1000());
  }
  auto stream = system->open_capture(0, 0, 2, 2048);
  EXPECT_EQ(stream->channels(), 2);
  std::vector<int16_t> got = read_while_feeding(*stream, 2048, {stereo()});
  ASSERT_EQ(got.size() % 4096, 0u);
  EXPECT_NEAR(dominant_frequency(middle_of_sound(select_channel(got, "left"))), 800, 3);
  EXPECT_NEAR(dominant_frequency(middle_of_sound(select_channel(got, "right"))), 1500, 3);
}

TEST_F(AudioReal, PulseSystemRefusesOtherDevicesAndBadFormats) {
  auto system = make_pulse_system("pulse");
  for (int bad : {-1, 1, 5}) {
    EXPECT_THROW(system->open_capture(bad, 0, 1, 2048), AudioError) << bad;
    EXPECT_THROW(system->open_playback(bad, 1, 1024), AudioError) << bad;
  }
  for (int channels : {0, 3, 1000}) {
    EXPECT_THROW(system->open_capture(0, 0, channels, 2048), AudioError) << channels;
  }
  EXPECT_EQ(system->open_capture(0, 0, 1, 2048)->read(2048).size(), 2048u);
}

TEST_F(AudioReal, PulseSystemPlaysOutAndRecordsWithPlaybackThroughPortAudio) {
  auto system = make_pulse_system("pulse");
  auto duplex = system->open_duplex(0, 0, 1, 1024);
  EXPECT_EQ(duplex->channels(), 1);
  std::vector<int16_t> got = read_while_feeding(*duplex, 1024, {tone_1000()});
  EXPECT_NEAR(dominant_frequency(middle_of_sound(got)), 1000, 3);

  const std::string out_wav = dir_->file("pulse-out.wav");
  Child recorder({kScripts + "record-out", "2", out_wav});
  auto playback = system->open_playback(0, 1, 1024);
  std::vector<int16_t> sine(static_cast<std::size_t>(kSampleRate) * 3);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    sine[i] = static_cast<int16_t>(
        16000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / kSampleRate));
  }
  playback->write(sine);
  ASSERT_EQ(recorder.wait(), 0);
  EXPECT_NEAR(dominant_frequency(middle_of_sound(wav_samples(out_wav))), 440, 3);
}

TEST_F(AudioReal, PulseCaptureFailsWhenTheServerDiesAndOpensAgainAfterItsRestart) {
  RestartHarness restart;
  auto system = make_pulse_system("pulse");
  {
    auto stream = system->open_capture(0, 0, 1, 2048);
    stream->read(2048);
    ASSERT_EQ(kill(daemon_pid(), SIGKILL), 0);
    EXPECT_THROW(
        {
          for (int i = 0; i < 20; ++i) stream->read(2048);
        },
        AudioError);
    EXPECT_THROW(stream->read(2048), AudioError);
  }
  EXPECT_THROW(system->open_capture(0, 0, 1, 2048), AudioError);
  EXPECT_NE(try_pulse_capture(), "");

  ASSERT_EQ(start_harness(), 0);
  auto stream = make_pulse_system("pulse")->open_capture(0, 0, 1, 2048);
  std::vector<int16_t> got = read_while_feeding(*stream, 2048, {tone_1000()});
  EXPECT_NEAR(dominant_frequency(middle_of_sound(got)), 1000, 3);
}
// The capture thread on the PulseAudio path, as the program runs it: blocks reach the ring, a
// killed server closes the stream, and the thread reopens it by name once the server is back,
// while another thread reads the source's shared fields.
TEST_F(AudioReal, PulseCaptureThreadRecoversFromAServerRestartSeveralThreads) {
  RestartHarness restart;
  CaptureOptions options;
  options.make_system = [] { return make_pulse_system("pulse"); };
  options.first_backoff = 0.2;
  options.max_backoff = 0.5;
  CaptureSource source(options);
  test_support::CapturedStdout console;
  source.open(0, 0, 1);
  BlockRing ring(BlockRing::blocks_for(30, 2048), 2048);
  CaptureThreadOptions thread_options;
  thread_options.raise_priority = false;
  CaptureThread thread(source, ring, thread_options);
  thread.start();
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      (void)source.capturing();
      (void)source.input_name();
      (void)source.devices();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto wait_until = [](double seconds, const std::function<bool()>& ready) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!ready() && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ready();
  };
  EXPECT_TRUE(ring.wait_for(2, 5));
  EXPECT_EQ(kill(daemon_pid(), SIGKILL), 0);
  EXPECT_TRUE(wait_until(10, [&] { return !source.capturing(); }));
  EXPECT_EQ(start_harness(), 0);
  EXPECT_TRUE(wait_until(15, [&] { return source.capturing(); }));
  const uint64_t from = ring.head();
  EXPECT_TRUE(ring.wait_for(from + 2, 5));
  EXPECT_TRUE(thread.stop());
  done = true;
  watcher.join();
  const std::string out = console.take();
  EXPECT_NE(out.find("audio input reopened on \"pulse\" (device 0)"), std::string::npos) << out;
}
#endif

}  // namespace
}  // namespace halvane
