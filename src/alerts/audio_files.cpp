/*
 * Writes samples as WAV, reads sound files back as mono, and codes them as AMR-NB and, where LAME
 * is built in, MP3. Both encoders load their input through read_wav_mono, build the whole coded
 * file in memory and hand it to write_file_replacing. That function and write_wav fill a temporary
 * file and rename it over the final name once complete, so a failed conversion leaves an earlier
 * file as it was. GrowingWav writes straight to the final name while a recording runs: append
 * repeatedly, then finish. If finish never ran, repair_growing_wav rebuilds the header from the
 * file's size.
 */
#include "alerts/audio_files.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/shared_library.h"

extern "C" {
#include <opencore-amrnb/interf_enc.h>
}
#ifndef HALVANE_HAVE_LAME
// Given the value 0 rather than left undefined, because mp3_encoder_built_in() uses the macro in
// an ordinary expression, where an undefined name would not compile.
#define HALVANE_HAVE_LAME 0
#endif
#if HALVANE_HAVE_LAME
#include <lame/lame.h>
#endif

#include "base/fd_io.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

constexpr int kAmrSampleRate = 8000;
constexpr size_t kAmrFrameSamples = 160;  // 20 ms at 8000 Hz
constexpr char kAmrMagic[] = "#!AMR\n";

// A temporary name beside `path`, unique within this process and across processes.
std::string temporary_name(const std::string& path) {
  // The process id keeps processes apart and the atomic counter keeps threads and repeated calls
  // apart. In process 4242 the first name for x.amr is x.amr.tmp-4242-1, and the next call, for
  // whatever path, gets the number 2.
  static std::atomic<unsigned long> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Removes the temporary file on every way out unless it has been renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string final_path)
      : final_(std::move(final_path)), temp_(temporary_name(final_)) {}
  // A copy would remove or rename the same temporary file a second time.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!committed_) {
      std::error_code ec;
      // The error_code form does not throw when the removal fails; this destructor often runs
      // while another exception is already on its way.
      fs::remove(temp_, ec);
    }
  }
  const std::string& path() const { return temp_; }
  // Renames the temporary file over the final name (replacing it).
  void commit() {
    // Both names lie in one directory, so the rename need not cross file systems. If it throws,
    // committed_ is still false and the destructor removes the temporary file.
    fs::rename(temp_, final_);  // throws filesystem_error, a runtime_error
    committed_ = true;
  }

 private:
  // Must stay declared before temp_: members are initialised in this order, and temp_ is built
  // from final_.
  std::string final_;
  std::string temp_;
  bool committed_ = false;
};

// libsndfile's text for the last failure on `file`, without the line end that its Windows
// build puts after the system's own message ("System error : Path not found.\r\n").
std::string sound_error(SNDFILE* file) {
  std::string text = sf_strerror(file);
  // If the text holds nothing but blanks and line ends, the search gives npos, npos + 1 wraps to
  // 0, and the whole text is erased.
  text.erase(text.find_last_not_of(" \r\n") + 1);
  return text;
}

// Owns one libsndfile handle.
class SoundFile {
 public:
  SoundFile(const std::string& path, int mode, SF_INFO* info)
      : handle_(sf_open(path.c_str(), mode, info)) {
    if (handle_ == nullptr) {
      // A failed open leaves no handle to ask, so the reason is fetched with null, for which
      // libsndfile gives the error of the last failed open.
      throw std::runtime_error("cannot open sound file " + path + ": " + sound_error(nullptr));
    }
  }
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;
  ~SoundFile() {
    if (handle_ != nullptr) sf_close(handle_);
  }
  SNDFILE* get() const { return handle_; }
  std::string error_text() const { return sound_error(handle_); }
  // Closes the file now, reporting a failure to finish it (e.g. the header update).
  void close() {
    // The handle is given up before the result is checked, so the destructor does not close it a
    // second time when this throws. Afterwards get() returns null.
    int rc = sf_close(std::exchange(handle_, nullptr));
    if (rc != 0)
      throw std::runtime_error(std::string("cannot close sound file: ") + sf_error_number(rc));
  }

 private:
  SNDFILE* handle_;
};

// Owns one AMR-NB encoder state.
class AmrEncoder {
 public:
  // The state carries over from frame to frame, so one object serves one recording and must get
  // its frames in order. With dtx at 0, silent stretches are coded as ordinary frames too.
  AmrEncoder() : state_(Encoder_Interface_init(/*dtx=*/0)) {
    if (state_ == nullptr) throw std::runtime_error("cannot create the AMR-NB encoder");
  }
  AmrEncoder(const AmrEncoder&) = delete;
  AmrEncoder& operator=(const AmrEncoder&) = delete;
  ~AmrEncoder() { Encoder_Interface_exit(state_); }
  // Codes one 160-sample frame at 10.2 kbit/s, appending the coded bytes to `out`.
  void encode_frame(const int16_t* frame, std::string& out) {
    std::array<unsigned char, 64> coded{};  // 32 bytes is the largest frame (12.2 kbit/s)
    int n = Encoder_Interface_Encode(state_, MR102, frame, coded.data(), /*forceSpeech=*/0);
    if (n <= 0 || static_cast<size_t>(n) > coded.size()) {
      throw std::runtime_error("AMR-NB encoder failed on a frame");
    }
    out.append(reinterpret_cast<const char*>(coded.data()), static_cast<size_t>(n));
  }

 private:
  void* state_;
};

// The libsoxr functions the program calls; libsoxr (with OpenMP) is loaded at the first
// resampling, for an AMR file.
struct SoxrApi {
  // decltype takes each signature from soxr.h, so a pointer's type cannot drift from the header's
  // declaration.
  decltype(&::soxr_io_spec) io_format;
  decltype(&::soxr_oneshot) oneshot;
  decltype(&::soxr_quality_spec) quality_recipe;
  decltype(&::soxr_runtime_spec) runtime_options;
};

SoxrApi bind_soxr(const SharedLibrary* library) {
  return {HALVANE_BIND(library, soxr_io_spec), HALVANE_BIND(library, soxr_oneshot),
          HALVANE_BIND(library, soxr_quality_spec), HALVANE_BIND(library, soxr_runtime_spec)};
}

const SoxrApi& soxr_api() {
  // Created once, on the first call, and never deleted, so the function pointers stay usable until
  // the process ends.
  static auto* library = new LibraryOnDemand<SoxrApi>("libsoxr.so.0", "AMR conversions", bind_soxr);
  return library->api();
}

std::vector<int16_t> resample(const std::vector<int16_t>& in, int in_rate, int out_rate) {
  // Returning here also means that an empty recording does not cause libsoxr to be loaded.
  if (in.empty()) return {};
  // Rounded to the nearest sample: 15 s at 11025 Hz is 165375 samples, which gives 165375 * 8000 /
  // 11025 = 120000.
  auto out_len =
      static_cast<size_t>(std::llround(static_cast<double>(in.size()) * out_rate / in_rate));
  std::vector<int16_t> out(out_len);
  soxr_io_spec_t io = soxr_api().io_format(SOXR_INT16_I, SOXR_INT16_I);
  soxr_quality_spec_t quality = soxr_api().quality_recipe(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_api().runtime_options(1);  // no worker threads
  size_t done = 0;
  soxr_error_t error = soxr_api().oneshot(in_rate, out_rate, 1, in.data(), in.size(), nullptr,
                                          out.data(), out.size(), &done, &io, &quality, &runtime);
  if (error != nullptr) throw std::runtime_error(std::string("resampling failed: ") + error);
  // out_len is only the room offered; the resampler reports in done how many samples it really
  // made, and the rest is cut off.
  out.resize(done);
  return out;
}

void write_file_replacing(const std::string& path, const std::string& bytes) {
  TemporaryFile temp(path);
  {
    std::ofstream out(temp.path(), std::ios::binary | std::ios::trunc);
    if (!out)
      throw std::runtime_error("cannot create " + temp.path() + ": " + std::strerror(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed by hand so that a failure to flush the last buffered bytes shows in the check below;
    // the stream's destructor would swallow it. The file is also closed before the rename.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + temp.path());
  }
  temp.commit();
}

// The 44-byte header of a mono 16-bit PCM WAV file at 11025 frames per second holding
// `samples` samples.
std::array<unsigned char, 44> wav_header(std::size_t samples) {
  std::array<unsigned char, 44> h{};
  auto put = [&h](std::size_t at, const char* text) { std::memcpy(h.data() + at, text, 4); };
  auto put32 = [&h](std::size_t at, uint32_t v) {
    // Lowest byte first, as WAV requires, whatever the machine's own order: 11025 is 0x2B11 and is
    // stored as 11 2B 00 00.
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  auto put16 = [&h](std::size_t at, uint16_t v) {
    h[at] = static_cast<unsigned char>(v);
    h[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  // Capped so that adding 36 below still fits in 32 bits: 0xFFFFFFD0 + 36 is 0xFFFFFFF4. A longer
  // recording gets the capped size in its header.
  const auto data_bytes = static_cast<uint32_t>(std::min<std::size_t>(samples * 2, 0xFFFFFFD0u));
  put(0, "RIFF");
  // The RIFF size counts everything after its own field, so it is the file size less 8. One second
  // of audio has 22050 data bytes, and this field holds 22086.
  put32(4, 36 + data_bytes);
  put(8, "WAVE");
  put(12, "fmt ");
  put32(16, 16);
  put16(20, 1);  // PCM
  put16(22, 1);  // one channel
  put32(24, kWavSampleRate);
  put32(28, kWavSampleRate * 2);
  put16(32, 2);
  put16(34, 16);
  put(36, "data");
  put32(40, data_bytes);
  return h;
}

void write_all(int fd, const void* data, std::size_t size, std::uint64_t at,
               const std::string& path) {
  // The offset is explicit, so rewriting the header at 0 does not disturb where the next samples
  // go. The error code comes from the return value, not from errno.
  const int error = write_fully_at(fd, std::string_view(static_cast<const char*>(data), size), at);
  if (error != 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
}

#if HALVANE_HAVE_LAME
struct LameCloser {
  void operator()(lame_global_flags* flags) const { lame_close(flags); }
};
using Lame = std::unique_ptr<lame_global_flags, LameCloser>;

// A LAME encoder for constant-bit-rate mono at `rate` Hz in and out. LAME moves a rate it
// cannot code at that sample rate to the nearest one it can; that is refused here, so the
// file always has the rate asked for.
Lame open_lame(int rate, int kbps) {
  Lame lame(lame_init());
  if (!lame) throw std::runtime_error("cannot create the MP3 encoder");
  lame_global_flags* l = lame.get();
  lame_set_num_channels(l, 1);
  lame_set_mode(l, MONO);
  lame_set_in_samplerate(l, rate);
  lame_set_out_samplerate(l, rate);
  // Every setting has to be made before lame_init_params, which fixes the encoder's configuration
  // from them.
  lame_set_VBR(l, vbr_off);
  lame_set_brate(l, kbps);
  lame_set_quality(l, 5);
  // With no ID3 tag written by the encoder, its output begins with the frame reserved by the next
  // setting, and encode_mp3 relies on that when it fills the frame in at the start of the buffer.
  lame_set_write_id3tag_automatic(l, 0);
  lame_set_bWriteVbrTag(l, 1);
  if (lame_init_params(l) < 0 || lame_get_brate(l) != kbps) {
    throw std::runtime_error("the MP3 encoder cannot code " + std::to_string(kbps) + " kbit/s at " +
                             std::to_string(rate) + " Hz");
  }
  return lame;
}

void check_lame(int n, const char* step) {
  // Has to run before the count is turned into a size_t, where a negative error code would become
  // a huge length.
  if (n < 0)
    throw std::runtime_error(std::string("MP3 encoder failed ") + step + " (" + std::to_string(n) +
                             ")");
}
#endif

}  // namespace

// header_every is in seconds: 2.0 becomes 22050 samples. Zero or a negative value becomes 0, which
// makes each non-empty append update the header.
GrowingWav::GrowingWav(std::string path, double header_every)
    : path_(std::move(path)),
      header_every_samples_(
          static_cast<std::size_t>(std::max(0.0, header_every) * kWavSampleRate)) {
  fd_ = open_file(path_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot create " + path_ + ": " + std::strerror(errno));
  try {
    // A header for zero samples goes in at once, so the file is a valid empty WAV from the start.
    // If that fails, the destructor will not run for the half-built object, so the handler closes
    // and removes the file itself.
    write_header();
  } catch (...) {
    ::close(fd_);
    ::unlink(path_.c_str());
    throw;
  }
}

GrowingWav::~GrowingWav() {
  // Closes without updating the header. A recording dropped before finish() keeps the length of
  // its last header write.
  if (fd_ >= 0) ::close(fd_);
}

void GrowingWav::append(const std::vector<int16_t>& samples) {
  if (fd_ < 0 || samples.empty()) return;
  // samples_ is raised only after the write succeeds, so after a failure the next append starts at
  // the same place. With 11025 samples written, the next one goes to byte 44 + 22050 = 22094.
  write_all(fd_, samples.data(), samples.size() * sizeof(int16_t), 44 + samples_ * 2, path_);
  samples_ += samples.size();
  since_header_ += samples.size();
  if (since_header_ >= header_every_samples_) {
    // Comes after the samples, so the header does not claim audio that has yet to be written.
    write_header();
    flush_file_data(fd_);
  }
}

void GrowingWav::restart() {
  if (fd_ < 0) return;
  samples_ = 0;
  // Keeps the 44 header bytes and drops the audio; the header is then rewritten, since it may
  // still give the old length.
  if (::ftruncate(fd_, 44) != 0) {
    throw std::runtime_error("cannot empty " + path_ + ": " + std::strerror(errno));
  }
  write_header();
}

void GrowingWav::finish() {
  if (fd_ < 0) return;
  // If this throws, fd_ is still set and the destructor closes it. After success fd_ is -1, and
  // further calls to append, restart or finish do nothing.
  write_header();
  ::close(std::exchange(fd_, -1));
}

void GrowingWav::write_header() {
  const auto header = wav_header(samples_);
  write_all(fd_, header.data(), header.size(), 0, path_);
  since_header_ = 0;
}

// Goes by the file's size, because the header may be older than the last samples. The content is
// not examined: any file of 44 bytes or more gets its first 44 bytes overwritten, so pass only a
// file that GrowingWav wrote.
void repair_growing_wav(const std::string& path) {
  const int fd = open_file(path, O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 44) {
    ::close(fd);
    throw std::runtime_error(path + " is not a recording in progress");
  }
  // A half-written last sample is dropped.
  const std::size_t samples = (static_cast<std::size_t>(st.st_size) - 44) / 2;
  try {
    // A file of 1049 bytes has 1005 after the header, which is 502 whole samples, and is cut to
    // 1048 bytes.
    if (::ftruncate(fd, static_cast<off_t>(44 + samples * 2)) != 0) {
      throw std::runtime_error("cannot repair " + path + ": " + std::strerror(errno));
    }
    const auto header = wav_header(samples);
    write_all(fd, header.data(), header.size(), 0, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void write_wav(const std::string& path, const std::vector<int16_t>& samples) {
  TemporaryFile temp(path);
  SF_INFO info{};
  info.samplerate = kWavSampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // Declared after temp, so on an exception the handle is closed before the temporary file is
  // removed.
  SoundFile file(temp.path(), SFM_WRITE, &info);
  auto wanted = static_cast<sf_count_t>(samples.size());
  if (wanted > 0 && sf_write_short(file.get(), samples.data(), wanted) != wanted) {
    throw std::runtime_error("cannot write " + path + ": " + file.error_text());
  }
  // Closing completes the header, so it must succeed before the file takes the final name.
  file.close();
  temp.commit();
}

std::vector<int16_t> read_wav_mono(const std::string& path, int* sample_rate) {
  SF_INFO info{};
  SoundFile file(path, SFM_READ, &info);
  if (info.channels < 1 || info.samplerate < 1) {
    throw std::runtime_error("sound file " + path + " has no channels or no frame rate");
  }
  const auto channels = static_cast<size_t>(info.channels);
  constexpr size_t kChunkFrames = 4096;
  std::vector<int16_t> chunk(kChunkFrames * channels);
  std::vector<int16_t> mono;
  // The stated frame count only sets aside memory; the loop reads until libsndfile returns no more
  // frames.
  if (info.frames > 0) mono.reserve(static_cast<size_t>(info.frames));
  for (;;) {
    sf_count_t got =
        sf_readf_short(file.get(), chunk.data(), static_cast<sf_count_t>(kChunkFrames));
    if (got < 0) throw std::runtime_error("cannot read " + path + ": " + file.error_text());
    if (got == 0) break;
    for (size_t f = 0; f < static_cast<size_t>(got); ++f) {
      if (channels == 1) {
        mono.push_back(chunk[f]);
      } else {
        long sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += chunk[f * channels + c];
        // Channels are averaged, with the division cutting towards zero: 1000 and -501 give 499 /
        // 2 = 249. The average of 16-bit values fits in 16 bits.
        mono.push_back(static_cast<int16_t>(sum / static_cast<long>(channels)));
      }
    }
  }
  // A read that returns 0 can mean the end or an error, so the error state decides whether the
  // audio is complete.
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
    throw std::runtime_error("cannot read " + path + ": " + file.error_text());
  }
  if (sample_rate != nullptr) *sample_rate = info.samplerate;
  return mono;
}

void encode_amr_nb(const std::string& wav_path, const std::string& amr_path) {
  int rate = 0;
  std::vector<int16_t> pcm = read_wav_mono(wav_path, &rate);
  if (rate != kAmrSampleRate) pcm = resample(pcm, rate, kAmrSampleRate);

  AmrEncoder encoder;
  std::string bytes = kAmrMagic;
  // Rounded up, so a part frame counts as one: 120000 samples make 750 frames, and 120001 make
  // 751. An empty recording yields a file with only the magic.
  const size_t frames = (pcm.size() + kAmrFrameSamples - 1) / kAmrFrameSamples;
  bytes.reserve(bytes.size() + frames * 32);
  std::array<int16_t, kAmrFrameSamples> frame{};
  for (size_t start = 0; start < pcm.size(); start += kAmrFrameSamples) {
    size_t n = std::min(kAmrFrameSamples, pcm.size() - start);
    std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(start), n, frame.begin());
    // Fills a short last frame with silence; otherwise the previous frame's samples would still be
    // in the buffer and be heard again.
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(n), frame.end(), int16_t{0});
    encoder.encode_frame(frame.data(), bytes);
  }
  write_file_replacing(amr_path, bytes);
}

bool mp3_encoder_built_in() { return HALVANE_HAVE_LAME != 0; }

std::string mp3_encoder_name() {
#if HALVANE_HAVE_LAME
  // An empty name stands for a build without the encoder.
  return std::string("LAME ") + get_lame_short_version();
#else
  return "";
#endif
}

void encode_mp3(const std::string& wav_path, const std::string& mp3_path, int kbps) {
#if HALVANE_HAVE_LAME
  int rate = 0;
  std::vector<int16_t> pcm = read_wav_mono(wav_path, &rate);
  if (pcm.empty()) throw std::runtime_error(wav_path + " holds no audio");
  // The MP3 keeps the WAV's own sample rate; a rate and bit rate that LAME cannot combine end in
  // an exception before anything is written.
  Lame lame = open_lame(rate, kbps);
  // The buffer size libmp3lame asks for: 1.25 bytes a sample and 7200 bytes.
  std::string bytes(pcm.size() + pcm.size() / 4 + 7200, '\0');
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  int n = lame_encode_buffer(lame.get(), pcm.data(), pcm.data(), static_cast<int>(pcm.size()), out,
                             static_cast<int>(bytes.size()));
  check_lame(n, "on the audio");
  size_t used = static_cast<size_t>(n);
  // The encoder holds back samples until it can fill a frame; without the flush the end of the
  // recording would be missing. Its bytes go after those already used.
  n = lame_encode_flush(lame.get(), out + used, static_cast<int>(bytes.size() - used));
  check_lame(n, "at the end");
  used += static_cast<size_t>(n);
  // The first frame was left blank for the Info frame, which is known only now.
  const size_t tag = lame_get_lametag_frame(lame.get(), out, used);
  // LAME returns the size it needs when the buffer is too small for the Info frame, so a tag
  // larger than used means that nothing was filled in.
  if (used == 0 || tag > used) throw std::runtime_error("the MP3 encoder produced nothing");
  bytes.resize(used);
  write_file_replacing(mp3_path, bytes);
#else
  (void)wav_path;
  (void)mp3_path;
  (void)kbps;
  throw std::runtime_error("this build has no MP3 encoder");
#endif
}

}  // namespace halvane
