// Recording files and their conversion: WAV writing and reading, the in-process AMR-NB
// encoder, the ffmpeg conversion (with the real ffmpeg and with launchers that fail) and the
// converter probe.
#include "alerts/audio_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alerts/convert.h"
#include "base/format.h"
#include "base/process.h"
#include "support/fake_clock.h"
#include "support/scratch_dir.h"
#include "support/text.h"
#include "support/tones.h"

extern "C" {
#include <opencore-amrnb/interf_dec.h>
}

namespace halvane {
namespace {

namespace fs = std::filesystem;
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
using ::testing::StartsWith;

constexpr double kNow = 1734273123.5;
constexpr char kAmrByFfmpeg[] = "AMR made by ffmpeg";
constexpr char kAmrInProcess[] = "ffmpeg made no AMR file - encoded AMR in-process";
constexpr char kAmrNoFfmpeg[] = "ffmpeg could not run - encoded AMR in-process";
constexpr char kAmrFailed[] = "AMR creation failed - check ffmpeg build";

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
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file != nullptr) sf_close(file);
  return info;
}

void write_stereo(const fs::path& path, int rate, const std::vector<int16_t>& interleaved) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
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

  // Runs the conversion and returns the console lines it printed.
  std::vector<std::string> convert(ProcessLauncher& launcher) {
    ::testing::internal::CaptureStdout();
    convert_recording(launcher, paths_, "16k", "Station 1", clock_);
    return lines_of(::testing::internal::GetCapturedStdout());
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
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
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

// --- Conversion with the real ffmpeg ----------------------------------------------------

TEST_F(AudioFilesTest, ConvertMakesPlayableMp3AndAmr) {
  write_wav(paths_.wav, tone(1000, 2.5, 11025));
  auto lines = convert(system_launcher());

  EXPECT_THAT(lines, ElementsAre(done_mp3(), done_amr(), AnyOf(kAmrByFfmpeg, kAmrInProcess)));

  auto mp3 = ffprobe(paths_.mp3);
  EXPECT_EQ(mp3["codec_name"], "mp3");
  EXPECT_NEAR(playing_seconds(paths_.mp3, 11025), 2.5, 0.1);

  auto amr = ffprobe(paths_.amr);
  EXPECT_EQ(amr["codec_name"], "amr_nb");
  EXPECT_EQ(amr["sample_rate"], "8000");
  EXPECT_EQ(amr["channels"], "1");
  EXPECT_NEAR(playing_seconds(paths_.amr, 8000), 2.5, 0.1);
  EXPECT_EQ(files().size(), 3u);  // WAV, MP3, AMR and no temporary file
}

// "-n": outputs that exist already are never overwritten, by ffmpeg or by the AMR fallback;
// the other output is still made.
TEST_F(AudioFilesTest, ConvertLeavesExistingOutputsUnchanged) {
  write_wav(paths_.wav, tone(1000, 2.5, 11025));
  write_text(paths_.mp3, "an older mp3");
  auto lines = convert(system_launcher());
  EXPECT_EQ(read_text(paths_.mp3), "an older mp3");
  EXPECT_EQ(ffprobe(paths_.amr)["codec_name"], "amr_nb");
  EXPECT_THAT(lines, ElementsAre(done_mp3(), done_amr(), AnyOf(kAmrByFfmpeg, kAmrInProcess)));

  fs::remove(paths_.mp3);
  write_text(paths_.amr, "an older amr");
  lines = convert(system_launcher());
  EXPECT_EQ(read_text(paths_.amr), "an older amr");
  EXPECT_EQ(ffprobe(paths_.mp3)["codec_name"], "mp3");
  EXPECT_THAT(lines, ElementsAre(done_mp3(), done_amr()));
}

TEST_F(AudioFilesTest, ConvertWithoutWavMakesNoFiles) {
  auto lines = convert(system_launcher());
  EXPECT_THAT(lines, ElementsAre(done_mp3(), done_amr()));
  EXPECT_THAT(files(), IsEmpty());
}

// --- Conversion when ffmpeg cannot start or makes nothing --------------------------------

TEST_F(AudioFilesTest, ConvertRunsTheExactFfmpegCommands) {
  write_wav(paths_.wav, tone(1000, 0.5, 11025));
  ScriptedLauncher launcher({0, 0});  // "runs" but writes nothing, like an ffmpeg without AMR
  auto lines = convert(launcher);
  EXPECT_THAT(
      launcher.calls,
      ElementsAre(ElementsAreArray<std::string>(
                      {"ffmpeg", "-n", "-i", paths_.wav, "-b:a", "16k", paths_.mp3}),
                  ElementsAreArray<std::string>({"ffmpeg", "-n", "-i", paths_.wav, "-ac", "1",
                                                 "-ar", "8000", "-ab", "10.2k", paths_.amr})));
  EXPECT_THAT(lines, ElementsAre(done_mp3(), done_amr(), kAmrInProcess));
  EXPECT_EQ(ffprobe(paths_.amr)["codec_name"], "amr_nb");
}

TEST_F(AudioFilesTest, ConvertWhenFfmpegCannotStart) {
  struct Case {
    const char* name;
    std::vector<int> results;
    size_t runs;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"MP3 run cannot start: no AMR run",
       {-1},
       1,
       {"Traceback (convert to MP3):",
        "ProcessError: cannot start ffmpeg: No such file or directory", kAmrNoFfmpeg}},
      {"AMR run cannot start", {0, -1}, 2, {done_mp3(), kAmrFailed, kAmrNoFfmpeg}},
      {"non-zero exit statuses are not examined",
       {1, 1},
       2,
       {done_mp3(), done_amr(), kAmrInProcess}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(paths_.amr);
    write_wav(paths_.wav, tone(1000, 0.5, 11025));
    ScriptedLauncher launcher(c.results);
    EXPECT_THAT(convert(launcher), ElementsAreArray(c.lines));
    EXPECT_EQ(launcher.calls.size(), c.runs);
    EXPECT_EQ(ffprobe(paths_.amr)["codec_name"], "amr_nb");
  }
}

TEST_F(AudioFilesTest, ConvertReportsFailedInProcessAmr) {
  write_text(paths_.wav, "a recording that is not a WAV file");
  ScriptedLauncher launcher({0, 0});
  auto lines = convert(launcher);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], done_mp3());
  EXPECT_EQ(lines[1], done_amr());
  EXPECT_EQ(lines[2], "Traceback (encode AMR in-process):");
  EXPECT_THAT(lines[3], StartsWith("runtime_error: cannot open sound file"));
  EXPECT_EQ(lines[4], kAmrFailed);
  EXPECT_THAT(files(), ElementsAre(fs::path(paths_.wav).filename().string()));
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
