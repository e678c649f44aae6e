// Recording files: the WAV file a recording is written to, reading a WAV back, and the MP3 and
// AMR-NB encoders that make the files the e-mails carry.
//
// The WAV file is RIFF/WAVE with 16-bit PCM, one channel, 11025 frames per second. Every file
// written here is first written under a temporary name in the same directory and then renamed
// over the final name, so a reader (the converter, a mail attachment, an upload) never sees a
// half-written file; a file of the final name is replaced. On any failure the temporary file is
// removed, the final name is left as it was, and std::runtime_error is thrown with the cause.
//
// The AMR file is the single-channel AMR-NB storage format: the magic "#!AMR\n" followed by
// 20 ms frames (160 samples at 8000 Hz) coded at 10.2 kbit/s, the last frame padded with
// silence. The MP3 file is constant-bit-rate MPEG audio layer III, mono, at the WAV file's own
// rate, opened by a LAME "Info" frame (so players and ffprobe know its length) and with no ID3
// tag; it is made with libmp3lame when the build has it (mp3_encoder_built_in()). All functions
// are safe to call from several threads at once on different files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvane {

// Frame rate of the WAV files the recorder writes.
inline constexpr int kWavSampleRate = 11025;

// Writes `samples` as a mono 16-bit PCM WAV file at 11025 frames per second, replacing any
// file named `path`. An empty vector gives a valid file without frames.
void write_wav(const std::string& path, const std::vector<int16_t>& samples);

// A recording written to disk as it grows: a mono 16-bit PCM WAV file at 11025 frames per second
// whose header is brought up to date (and the file synced) every `header_every` seconds of
// audio and on finish(), so that a crash leaves a valid file short by at most that much. It is
// the crash-safe copy of a recording in progress; the finished WAV is still written by
// write_wav. restart() empties it (a recording that starts over). The descriptor is closed on
// every way out. Throws std::runtime_error when the file cannot be created or written.
class GrowingWav {
 public:
  explicit GrowingWav(std::string path, double header_every = 2.0);
  ~GrowingWav();
  GrowingWav(const GrowingWav&) = delete;
  GrowingWav& operator=(const GrowingWav&) = delete;

  void append(const std::vector<int16_t>& samples);
  void restart();
  // Brings the header up to date and closes the file.
  void finish();
  const std::string& path() const { return path_; }

 private:
  void write_header();
  std::string path_;
  int fd_ = -1;
  std::size_t samples_ = 0;
  std::size_t since_header_ = 0;
  std::size_t header_every_samples_;
};

// Makes the header of a WAV file left by GrowingWav when the program ended (a crash, a power
// cut) match the samples it holds. Throws std::runtime_error.
void repair_growing_wav(const std::string& path);

// Reads any sound file libsndfile understands as 16-bit samples, averaging the channels into
// one when it has several. Stores the file's frame rate in *sample_rate when it is not null.
std::vector<int16_t> read_wav_mono(const std::string& path, int* sample_rate);

// Encodes the sound file at `wav_path` (any rate, any channel count) as AMR-NB at 10.2 kbit/s
// into `amr_path`, replacing a file of that name: mixes to mono, resamples to 8000 Hz and codes
// 160-sample frames, padding the last one with zeros.
void encode_amr_nb(const std::string& wav_path, const std::string& amr_path);

// Whether this build encodes MP3 itself, and that encoder's name and version ("LAME 3.100");
// "" without one.
bool mp3_encoder_built_in();
std::string mp3_encoder_name();

// Encodes the sound file at `wav_path` (any rate, any channel count, mixed to mono) as MP3 at
// `kbps` kbit/s and the file's own rate into `mp3_path`, replacing a file of that name. Throws
// std::runtime_error, leaving `mp3_path` as it was, when the build has no MP3 encoder, the file
// cannot be read or holds no audio, the encoder cannot code `kbps` at that rate (it would pick
// another rate) or fails, or it produces nothing.
void encode_mp3(const std::string& wav_path, const std::string& mp3_path, int kbps);

}  // namespace halvane
