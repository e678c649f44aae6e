// Recording files and their conversion: WAV writing and reading, the in-process AMR-NB and MP3
// encoders, the ffmpeg fallback (with the real ffmpeg and with launchers that fail), failed
// conversions and the encoder choice at start-up.
#include "alerts/audio_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alerts/convert.h"
#include "base/format.h"
#include "base/process.h"
#include "settings/settings.h"
#include "support/fake_clock.h"
#include "support/matches_pattern.h"
#include "support/scratch_dir.h"
#include "support/text.h"
#include "support/tones.h"

extern "C" {
#include <opencore-amrnb/interf_dec.h>
}

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test_support::dominant_frequency;
using test_support::FakeClock;
using test_support::lines_of;
using test_support::read_text;
using test_support::ScratchDir;
using test_support::tone;
using test_support::write_text;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr double kNow = 1734273123.5;

// The encoded files are checked with the real ffmpeg and ffprobe through the POSIX shell; the
// Windows build's tests run under Wine, which has neither.
#ifdef _WIN32
constexpr bool kFfmpegTools = false;
#else
constexpr bool kFfmpegTools = true;
#endif

std::string command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  return out;
}

// ffprobe's view of a file's first stream, as key=value pairs.
std::map<std::string, std::string> ffprobe(const fs::path& path) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : lines_of(
           command_output("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
                          "-of default=noprint_wrappers=1 '" +
                          path.string() + "'"))) {
    auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// Playing time in seconds: what a player decodes (after the encoder's delay and padding are
// trimmed, which ffprobe's container estimate for MP3 leaves in).
double playing_seconds(const fs::path& path, int rate) {
  std::string pcm = command_output("ffmpeg -v error -i '" + path.string() +
                                   "' -f s16le -ac 1 -ar " + std::to_string(rate) + " -");
  return static_cast<double>(pcm.size()) / 2 / rate;
}

// Sound file header fields as libsndfile reads them.
SF_INFO sound_info(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.string().c_str(), SFM_READ, &info);
  if (file != nullptr) sf_close(file);
  return info;
}

void write_stereo(const fs::path& path, int rate, const std::vector<int16_t>& interleaved) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.string().c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_writef_short(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / 2));
  sf_close(file);
}

// Splits an AMR-NB storage file into its frames; every frame must be a 10.2 kbit/s one.
std::vector<std::string> amr_frames(const std::string& bytes) {
  std::vector<std::string> frames;
  size_t pos = 6;  // "#!AMR\n"
  while (pos < bytes.size()) {
    unsigned char header = static_cast<unsigned char>(bytes[pos]);
    EXPECT_EQ((header >> 3) & 0x0F, 6) << "frame type at byte " << pos;
    if (pos + 27 > bytes.size()) {
      ADD_FAILURE() << "truncated frame at byte " << pos;
      break;
    }
    frames.push_back(bytes.substr(pos, 27));
    pos += 27;
  }
  return frames;
}

std::vector<int16_t> decode_amr(const std::vector<std::string>& frames) {
  void* state = Decoder_Interface_init();
  std::vector<int16_t> pcm;
  for (const std::string& frame : frames) {
    int16_t out[160];
    Decoder_Interface_Decode(state, reinterpret_cast<const unsigned char*>(frame.data()), out, 0);
    pcm.insert(pcm.end(), out, out + 160);
  }
  Decoder_Interface_exit(state);
  return pcm;
}

// Frequency of a tone from its rising zero crossings between two sample positions.
double tone_frequency(const std::vector<int16_t>& pcm, size_t from, size_t to, int rate) {
  int rising = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if (pcm[i - 1] < 0 && pcm[i] >= 0) ++rising;
  }
  return rising * static_cast<double>(rate) / static_cast<double>(to - from);
}

// A launcher that records each argument list and answers with a scripted result:
// an exit status, or -1 for "cannot be started".
class ScriptedLauncher : public ProcessLauncher {
 public:
  explicit ScriptedLauncher(std::vector<int> results) : results_(std::move(results)) {}
  int run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    int result = calls.size() <= results_.size() ? results_[calls.size() - 1] : 0;
    if (result < 0)
      throw ProcessError("cannot start " + argv.front() + ": No such file or directory");
    return result;
  }
  void start_shell(const std::string&) override { ADD_FAILURE() << "no shell expected"; }
  std::vector<std::vector<std::string>> calls;

 private:
  std::vector<int> results_;
};

class AudioFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = {(dir_ / "Station_1_2024_12_15_14_32_03.wav").string(),
              (dir_ / "Station_1_2024_12_15_14_32_03.mp3").string(),
              (dir_ / "Station_1_2024_12_15_14_32_03.amr").string()};
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string done_mp3() const { return "done converting to MP3 Station 1 " + display_time(kNow); }
  std::string done_amr() const { return "done converting to AMR Station 1 " + display_time(kNow); }

  ScratchDir scratch_{"halvane-conv"};
  const fs::path dir_ = scratch_.path();
  ConversionPaths paths_;
  FakeClock clock_{kNow};
};

// --- WAV files --------------------------------------------------------------------------

TEST_F(AudioFilesTest, WavRoundTripKeepsFormatAndSamples) {
  auto samples = tone(1000, 2.5, 11025);
  write_wav(paths_.wav, samples);

  SF_INFO info = sound_info(paths_.wav);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, 11025);
  EXPECT_EQ(info.frames, static_cast<sf_count_t>(samples.size()));

  int rate = 0;
  EXPECT_EQ(read_wav_mono(paths_.wav, &rate), samples);
  EXPECT_EQ(rate, 11025);
  EXPECT_THAT(files(), ElementsAre(fs::path(paths_.wav).filename().string()));  // no temp left
}

TEST_F(AudioFilesTest, WavReplacesExistingFileAndAllowsNoSamples) {
  write_wav(paths_.wav, tone(440, 1.0, 11025));
  write_wav(paths_.wav, {});

  SF_INFO info = sound_info(paths_.wav);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.frames, 0);
  EXPECT_THAT(read_wav_mono(paths_.wav, nullptr), IsEmpty());
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(AudioFilesTest, WavWriteFailureThrowsAndLeavesNothing) {
  const std::string path = (dir_ / "missing_dir" / "x.wav").string();
  try {
    write_wav(path, tone(440, 0.1, 11025));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The system's own words for the missing folder, POSIX's or Windows', on one console line
    // (libsndfile's Windows build ends them with a line end).
    EXPECT_THAT(e.what(),
                AnyOf(HasSubstr("No such file or directory"), HasSubstr("Path not found")));
    EXPECT_THAT(e.what(), Not(HasSubstr("\n")));
  }
  EXPECT_THAT(files(), IsEmpty());
}

TEST_F(AudioFilesTest, ReadMixesChannelsToMono) {
  const fs::path stereo = dir_ / "stereo.wav";
  write_stereo(stereo, 8000, {1000, 3000, -4000, -2000, 32767, 32767});
  int rate = 0;
  EXPECT_THAT(read_wav_mono(stereo.string(), &rate), ElementsAre(2000, -3000, 32767));
  EXPECT_EQ(rate, 8000);
}

TEST_F(AudioFilesTest, ReadOfMissingOrForeignFileThrows) {
  EXPECT_THROW(read_wav_mono((dir_ / "none.wav").string(), nullptr), std::runtime_error);
  write_text(paths_.wav, "not a sound file at all");
  EXPECT_THROW(read_wav_mono(paths_.wav, nullptr), std::runtime_error);
}

// --- In-process AMR-NB ------------------------------------------------------------------

// A 1 kHz tone at 11025 Hz must come back as a 1 kHz tone at 8000 Hz of the same length:
// a missing or wrong resampling shifts the pitch and the length.
TEST_F(AudioFilesTest, AmrKeepsPitchAndLengthAfterResampling) {
  write_wav(paths_.wav, tone(1000, 2.5, 11025));
  encode_amr_nb(paths_.wav, paths_.amr);

  std::string bytes = read_text(paths_.amr);
  ASSERT_THAT(bytes, StartsWith("#!AMR\n"));
  auto frames = amr_frames(bytes);
  EXPECT_EQ(frames.size(), 125u);  // 2.5 s of 20 ms frames

  auto pcm = decode_amr(frames);
  EXPECT_NEAR(tone_frequency(pcm, 1600, 18400, 8000), 1000.0, 10.0);
  double energy = 0;
  for (size_t i = 1600; i < 18400; ++i) energy += static_cast<double>(pcm[i]) * pcm[i];
  EXPECT_GT(std::sqrt(energy / 16800), 8000 / std::sqrt(2.0) * 0.5);  // not muffled to silence
  EXPECT_THAT(files(), ::testing::UnorderedElementsAre(fs::path(paths_.wav).filename().string(),
                                                       fs::path(paths_.amr).filename().string()));
}

// Frame count is the sample count at 8000 Hz rounded up to whole 160-sample frames.
TEST_F(AudioFilesTest, AmrFramingPadsTheLastFrame) {
  const fs::path input = dir_ / "in8k.wav";
  for (auto [samples, frames] :
       std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 1}, {160, 1}, {161, 2}, {8000, 50}}) {
    SCOPED_TRACE(samples);
    std::vector<int16_t> pcm(samples * 2, 1200);  // stereo input at 8000 Hz: no resampling
    write_stereo(input, 8000, pcm);
    encode_amr_nb(input.string(), paths_.amr);
    std::string bytes = read_text(paths_.amr);
    EXPECT_THAT(bytes, StartsWith("#!AMR\n"));
    EXPECT_EQ(amr_frames(bytes).size(), frames);
  }
}

TEST_F(AudioFilesTest, AmrFromMissingOrForeignWavThrowsAndWritesNothing) {
  EXPECT_THROW(encode_amr_nb(paths_.wav, paths_.amr), std::runtime_error);
  write_text(paths_.wav, "RIFF junk");
  EXPECT_THROW(encode_amr_nb(paths_.wav, paths_.amr), std::runtime_error);
  EXPECT_THAT(files(), ElementsAre(fs::path(paths_.wav).filename().string()));
}

// --- MP3 -------------------------------------------------------------------------------

std::vector<int16_t> decoded_pcm(const fs::path& path, int rate) {
  const std::string bytes = command_output("ffmpeg -v error -i '" + path.string() +
                                           "' -f s16le -ac 1 -ar " + std::to_string(rate) + " -");
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

// What ffprobe reads from the MP3 stream: what a mail client's player will see.
struct Mp3Facts {
  std::string codec, rate, channels, bit_rate;
  double duration;
};
Mp3Facts mp3_facts(const fs::path& path) {
  std::map<std::string, std::string> f;
  for (const std::string& line : lines_of(command_output(
           "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,bit_rate:"
           "format=duration -of default=noprint_wrappers=1 '" +
           path.string() + "'"))) {
    auto eq = line.find('=');
    if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return {f["codec_name"], f["sample_rate"], f["channels"], f["bit_rate"],
          f.count("duration") ? std::stod(f["duration"]) : -1};
}

// A launcher that fails the test when anything is run.
class NoLauncher : public ProcessLauncher {
 public:
  int run(const std::vector<std::string>& argv) override {
    ADD_FAILURE() << "ran " << argv.front();
    return 0;
  }
  void start_shell(const std::string&) override { ADD_FAILURE() << "no shell expected"; }
};

// A recorded paging tone, encoded in-process, decodes as that tone: same length, same pitch,
// at the bit rate, rate and channel count asked for.
TEST_F(AudioFilesTest, InProcessMp3DecodesAsTheRecordedTone) {
  if (!mp3_encoder_built_in()) GTEST_SKIP() << "built without the MP3 encoder";
  write_wav(paths_.wav, tone(1273.4, 2.5, 11025));
  NoLauncher launcher;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(
      convert_to_mp3(Mp3Encoder::kInProcess, launcher, paths_, "32000", "Station 1", clock_));
  EXPECT_TRUE(convert_to_amr(paths_, "Station 1", clock_));
  EXPECT_THAT(lines_of(::testing::internal::GetCapturedStdout()),
              ElementsAre(done_mp3(), done_amr()));
  EXPECT_EQ(files().size(), 3u);  // WAV, MP3, AMR and no temporary file
  if (!kFfmpegTools) GTEST_SKIP() << "no ffmpeg and ffprobe to read the files with";

  const Mp3Facts mp3 = mp3_facts(paths_.mp3);
  EXPECT_EQ(mp3.codec, "mp3");
  EXPECT_EQ(mp3.rate, "11025");
  EXPECT_EQ(mp3.channels, "1");
  EXPECT_EQ(mp3.bit_rate, "32000");
  // The container's duration also counts the encoder's delay and padding: at most three
  // 576-sample frames; what a player plays is the recording's length.
  EXPECT_NEAR(mp3.duration, 2.5 + 0.08, 0.08);
  EXPECT_NEAR(playing_seconds(paths_.mp3, 11025), 2.5, 0.06);
  std::vector<int16_t> pcm = decoded_pcm(paths_.mp3, 11025);
  ASSERT_GT(pcm.size(), 22050u);
  pcm.erase(pcm.begin(), pcm.begin() + 5512);  // 1 s from the middle: 1 Hz bins
  pcm.resize(11025);
  EXPECT_NEAR(dominant_frequency(pcm), 1273.4, 1.0);
  EXPECT_EQ(ffprobe(paths_.amr)["codec_name"], "amr_nb");
}

// Every rate the settings take is coded exactly; a rate MP3 has not at 11025 Hz is refused by
// the encoder rather than silently moved to another.
TEST_F(AudioFilesTest, Mp3BitRatesAtTheRecordingRate) {
  if (!mp3_encoder_built_in()) GTEST_SKIP() << "built without the MP3 encoder";
  write_wav(paths_.wav, tone(1000, 0.5, 11025));
  for (int kbps = 4; kbps <= 160; kbps += 4) {
    SCOPED_TRACE(kbps);
    const bool taken = mp3_bitrate_problem(std::to_string(kbps) + "k").empty();
    fs::remove(paths_.mp3);
    if (taken) {
      encode_mp3(paths_.wav, paths_.mp3, kbps);
      EXPECT_TRUE(fs::exists(paths_.mp3));
      if (kFfmpegTools) {
        EXPECT_EQ(mp3_facts(paths_.mp3).bit_rate, std::to_string(kbps * 1000));
      }
    } else {
      EXPECT_THROW(encode_mp3(paths_.wav, paths_.mp3, kbps), std::runtime_error);
      EXPECT_FALSE(fs::exists(paths_.mp3));
    }
  }
}

// The fallback for builds without the MP3 encoder, with the real ffmpeg: "32" means 32 kbit/s
// there too (ffmpeg itself would read it as 32 bit/s).
TEST_F(AudioFilesTest, FfmpegMp3AtTheSettingsBitRate) {
  if (!kFfmpegTools) GTEST_SKIP() << "no ffmpeg and ffprobe here";
  write_wav(paths_.wav, tone(1000, 2.5, 11025));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(
      convert_to_mp3(Mp3Encoder::kFfmpeg, system_launcher(), paths_, "32", "Station 1", clock_));
  EXPECT_THAT(lines_of(::testing::internal::GetCapturedStdout()), ElementsAre(done_mp3()));
  const Mp3Facts mp3 = mp3_facts(paths_.mp3);
  EXPECT_EQ(mp3.codec, "mp3");
  EXPECT_EQ(mp3.bit_rate, "32000");
  EXPECT_NEAR(playing_seconds(paths_.mp3, 11025), 2.5, 0.1);
  EXPECT_EQ(files().size(), 2u);
}

// --- Failed conversions -----------------------------------------------------------------

// A launcher that plays ffmpeg: records each argument list, writes `output` to the last
// argument (unless null) and answers with `result` (-1: cannot be started).
class ScriptedFfmpeg : public ProcessLauncher {
 public:
  ScriptedFfmpeg(int result, const char* output) : result_(result), output_(output) {}
  int run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    if (result_ < 0) throw ProcessError("cannot start ffmpeg: No such file or directory");
    if (output_ != nullptr) write_text(argv.back(), output_);
    return result_;
  }
  void start_shell(const std::string&) override { ADD_FAILURE() << "no shell expected"; }
  std::vector<std::vector<std::string>> calls;

 private:
  int result_;
  const char* output_;
};

// An encoder that fails or leaves nothing (or nothing but a header) is a failed conversion:
// never "done converting", no file left under the final name, the reason in the line.
TEST_F(AudioFilesTest, FailedConversionsAreReportedAndLeaveNoFile) {
  struct Case {
    const char* name;
    Mp3Encoder encoder;
    const char* wav;  // nullptr: no WAV; "": a WAV without frames
    int ffmpeg_result;
    const char* ffmpeg_output;
    const char* mp3_reason;
    const char* amr_reason;  // nullptr: the AMR is made
  };
  const Case cases[] = {
      {"no WAV", Mp3Encoder::kInProcess, nullptr, 0, nullptr, "cannot open sound file",
       "cannot open sound file"},
      {"not a WAV", Mp3Encoder::kInProcess, "RIFF junk", 0, nullptr, "cannot open sound file",
       "cannot open sound file"},
      {"no frames", Mp3Encoder::kInProcess, "", 0, nullptr, "holds no audio", "holds no audio"},
      {"ffmpeg cannot start", Mp3Encoder::kFfmpeg, "tone", -1, nullptr,
       "cannot start ffmpeg: No such file or directory", nullptr},
      {"ffmpeg fails", Mp3Encoder::kFfmpeg, "tone", 1, "half", "ffmpeg ended with status 1",
       nullptr},
      {"ffmpeg makes no file", Mp3Encoder::kFfmpeg, "tone", 0, nullptr, "was made", nullptr},
      {"ffmpeg makes an empty file", Mp3Encoder::kFfmpeg, "tone", 0, "", "is empty", nullptr},
      {"no encoder", Mp3Encoder::kNone, "tone", 0, nullptr, "there is no MP3 encoder", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.encoder == Mp3Encoder::kInProcess && !mp3_encoder_built_in()) continue;
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    if (c.wav == nullptr) {
    } else if (std::string(c.wav) == "tone") {
      write_wav(paths_.wav, tone(1000, 0.5, 11025));
    } else if (std::string(c.wav).empty()) {
      write_wav(paths_.wav, {});
    } else {
      write_text(paths_.wav, c.wav);
    }
    ScriptedFfmpeg launcher(c.ffmpeg_result, c.ffmpeg_output);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(convert_to_mp3(c.encoder, launcher, paths_, "16k", "Station 1", clock_));
    EXPECT_EQ(convert_to_amr(paths_, "Station 1", clock_), c.amr_reason == nullptr);
    const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith("MP3 creation failed - Station 1: "));
    EXPECT_THAT(lines[0], HasSubstr(c.mp3_reason));
    if (c.amr_reason != nullptr) {
      EXPECT_THAT(lines[1], StartsWith("AMR creation failed - Station 1: "));
      EXPECT_THAT(lines[1], HasSubstr(c.amr_reason));
    } else {
      EXPECT_EQ(lines[1], done_amr());
    }
    EXPECT_FALSE(fs::exists(paths_.mp3));
    EXPECT_EQ(fs::exists(paths_.amr), c.amr_reason == nullptr);
    EXPECT_EQ(files().size(), (c.wav != nullptr) + (c.amr_reason == nullptr));  // no leftovers
    if (c.encoder == Mp3Encoder::kFfmpeg) {
      ASSERT_EQ(launcher.calls.size(), 1u);
      EXPECT_THAT(launcher.calls[0],
                  ElementsAreArray<std::string>({"ffmpeg", "-n", "-i", paths_.wav, "-b:a", "16k",
                                                 "-f", "mp3", paths_.mp3 + ".ffmpeg-part"}));
    } else {
      EXPECT_THAT(launcher.calls, IsEmpty());
    }
  }
}

TEST_F(AudioFilesTest, StartUpLineNamesTheEncoders) {
  if (!mp3_encoder_built_in()) GTEST_SKIP() << "built without the MP3 encoder";
  NoLauncher launcher;  // ffmpeg is not looked for
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(choose_mp3_encoder(launcher), Mp3Encoder::kInProcess);
  EXPECT_THAT(
      lines_of(::testing::internal::GetCapturedStdout()),
      ElementsAre(test_support::MatchesPattern(
          "Encoders: MP3 in-process \\(LAME [0-9.]+\\), AMR in-process \\(opencore-amrnb\\)")));
}

// --- Converter probe --------------------------------------------------------------------

TEST_F(AudioFilesTest, ProbeFindsFfmpegOnlyOnExitZero) {
  for (auto [result, found] :
       std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {-1, false}}) {
    SCOPED_TRACE(result);
    ScriptedLauncher launcher({result});
    EXPECT_EQ(probe_ffmpeg(launcher), found);
    EXPECT_THAT(launcher.calls, ElementsAre(ElementsAre("ffmpeg", "-version")));
  }
  if (!kFfmpegTools) return;
  ::testing::internal::CaptureStdout();  // ffmpeg's version text
  EXPECT_TRUE(probe_ffmpeg(system_launcher()));
  ::testing::internal::GetCapturedStdout();
}

TEST(GrowingWav, HeaderFollowsTheSamplesAndACutOffFileIsRepaired) {
  ScratchDir dir("halvane-growing");
  const std::string path = dir.file("page.partial.wav");
  std::vector<int16_t> second(11025);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<int16_t>(i % 3000);
  {
    GrowingWav wav(path, 2.0);
    EXPECT_THAT(read_wav_mono(path, nullptr), IsEmpty());  // valid from the start
    wav.append(second);
    EXPECT_THAT(read_wav_mono(path, nullptr), IsEmpty());  // not yet two seconds
    wav.append(second);
    EXPECT_EQ(read_wav_mono(path, nullptr).size(), 2u * 11025);
    wav.append(second);
    // Destroyed without finish(), as a crash leaves it: the header still says two seconds.
  }
  EXPECT_EQ(read_wav_mono(path, nullptr).size(), 2u * 11025);
  // Half a sample written at the moment of the crash is dropped.
  {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    std::fputc(7, f);
    std::fclose(f);
  }
  repair_growing_wav(path);
  int rate = 0;
  const std::vector<int16_t> samples = read_wav_mono(path, &rate);
  EXPECT_EQ(rate, kWavSampleRate);
  ASSERT_EQ(samples.size(), 3u * 11025);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), samples.begin() + 2 * 11025));

  // A recording that starts over empties the file; finish() makes the header exact.
  GrowingWav again(path, 2.0);
  again.append(second);
  again.restart();
  again.append({1, 2, 3});
  again.finish();
  EXPECT_EQ(read_wav_mono(path, nullptr), (std::vector<int16_t>{1, 2, 3}));
  EXPECT_THROW(repair_growing_wav(dir.file("missing.wav")), std::runtime_error);
}

}  // namespace
}  // namespace halvane
