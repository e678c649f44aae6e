#include "alerts/recording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "alerts/audio_files.h"
#include "audio/audio.h"
#include "audio/devices.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"
#include "base/wait.h"
#include "detection/tone_table.h"
#include "settings/settings.h"

namespace halvane {

namespace {

constexpr int kWaitBlocks = 50;         // blocks of waiting for audio (about 9.3 s)
constexpr int kMaxReleaseBlocks = 300;  // release blocks at most (about 55.7 s)
constexpr double kBlockSeconds = 0.2;   // one recording block: 2 chunks
constexpr int kReleaseChunksPerBlock = 2;

std::mutex playback_token_lock;
std::string playback_token_holder;  // guarded by playback_token_lock

bool is_stereo_channel(const std::string& channel) {
  return channel == "left" || channel == "right";
}

int channels_for(const std::string& channel) { return is_stereo_channel(channel) ? 2 : 1; }

// The greatest value (signed), 0 for no samples.
int largest_sample(const std::vector<int16_t>& samples) {
  if (samples.empty()) return 0;
  return *std::max_element(samples.begin(), samples.end());
}

// Clears the token only when `description` holds it (a recording that failed half-way).
void release_playback_token_of(const std::string& description) {
  std::lock_guard<std::mutex> hold(playback_token_lock);
  if (playback_token_holder == description) playback_token_holder.clear();
}

// The growing copy on disk; a failure to write it costs the copy (it is removed, leaving
// nothing half-written), never the recording. It is removed when the recording ends in any
// way the process survives: the WAV file is written, or the recording failed; only a crash
// leaves it for the next start.
class GrowingCopy {
 public:
  explicit GrowingCopy(const std::string& path) {
    try {
      wav_ = std::make_unique<GrowingWav>(path);
    } catch (const std::exception& e) {
      print_trace("recording to disk", e);
    }
  }
  GrowingCopy(const GrowingCopy&) = delete;
  GrowingCopy& operator=(const GrowingCopy&) = delete;
  ~GrowingCopy() { remove(); }

  template <class Step>
  void guard(Step step) {
    if (!wav_) return;
    try {
      step(*wav_);
    } catch (const std::exception& e) {
      print_trace("recording to disk", e);
      remove();
    }
  }
  void remove() {
    if (!wav_) return;
    const std::string path = wav_->path();
    wav_.reset();
    std::remove(path.c_str());
  }

 private:
  std::unique_ptr<GrowingWav> wav_;
};

}  // namespace

std::string growing_wav_path(const std::string& wav_path) {
  const std::string stem =
      wav_path.size() > 4 && wav_path.compare(wav_path.size() - 4, 4, ".wav") == 0
          ? wav_path.substr(0, wav_path.size() - 4)
          : wav_path;
  return stem + ".partial.wav";
}

int chunks_for(double seconds) { return static_cast<int>(kChunksPerSecond * seconds); }

bool take_playback_token(const std::string& description) {
  std::lock_guard<std::mutex> hold(playback_token_lock);
  if (!playback_token_holder.empty() && playback_token_holder != description) return false;
  playback_token_holder = description;
  return true;
}

void release_playback_token() {
  std::lock_guard<std::mutex> hold(playback_token_lock);
  playback_token_holder.clear();
}

std::string playback_token() {
  std::lock_guard<std::mutex> hold(playback_token_lock);
  return playback_token_holder;
}

AlertRecording::AlertRecording(AlertRegistry& registry, const ToneTable& tones, const Clock& clock,
                               ToneSet record, double alert_time, std::string wav_path,
                               AlertEntry own, AlertGroup group_copy)
    : registry_(registry),
      tones_(tones),
      clock_(clock),
      record_(std::move(record)),
      alert_time_(alert_time),
      wav_path_(std::move(wav_path)),
      own_(std::move(own)),
      group_copy_(std::move(group_copy)),
      record_length_(record_.recordSeconds) {}

AlertRecording::~AlertRecording() = default;

void AlertRecording::open(AudioSystem& audio, int input_device, int output_device) {
  const std::string channel = current_settings()->audio_channel;
  record_length_ = record_.recordSeconds;
  stream_ = audio.open_duplex(input_device, output_device, channels_for(channel), kFramesPerChunk);
  channel_at_open_ = channel;
}

void AlertRecording::open(std::unique_ptr<DuplexStream> stream) {
  if (!stream) throw std::invalid_argument("recording stream is null");
  record_length_ = record_.recordSeconds;
  stream_ = std::move(stream);
  channel_at_open_ = current_settings()->audio_channel;
}

std::string AlertRecording::channel() const {
  // The setting is read when used; a change that no longer fits the open stream's layout (for
  // instance "left" on a one-channel stream) would garble the audio, so the stream's own
  // selection is kept until the next recording opens a stream that fits.
  const std::string current = current_settings()->audio_channel;
  const int stream_channels = stream_ ? stream_->channels() : channels_for(channel_at_open_);
  if (channels_for(current) == stream_channels) return current;
  if (channels_for(channel_at_open_) == stream_channels) return channel_at_open_;
  return current;
}

std::vector<int16_t> AlertRecording::read_chunk() {
  if (!stream_) throw std::logic_error("recording stream is not open");
  return stream_->read(kFramesPerChunk);
}

std::vector<int16_t> AlertRecording::alertrecord(double seconds) {
  const int chunks = chunks_for(seconds);
  std::vector<int16_t> samples;
  for (int i = 0; i < chunks; ++i) {
    std::vector<int16_t> chunk = read_chunk();
    samples.insert(samples.end(), chunk.begin(), chunk.end());
  }
  return select_channel(samples, channel());
}

void AlertRecording::play(const std::vector<int16_t>& chunk) {
  if (record_.playbackDuringRecord != 1) return;
  if (!take_playback_token(record_.description)) return;
  stream_->write(chunk);
}

void AlertRecording::close() { stream_.reset(); }

void AlertRecording::record_delay() {
  const std::string& description = record_.description;
  try {
    if (!stream_) throw std::logic_error("recording stream is not open");
    say("delay timer " + description + " " + display_time(clock_.now()));
    stream_->stop();
    const double now = clock_.now();
    say(format_decimal(record_.recordDelay));
    say(format_decimal(record_.recordDelay - (now - alert_time_)));
    say(format_decimal(now));
    say(format_decimal(alert_time_));
    stream_->start();
    const double delay_start = clock_.monotonic();
    while (clock_.monotonic() - delay_start < record_.recordDelay && !stop_requested()) {
      alertrecord(kBlockSeconds);
    }
    say("delay done " + description + " " + display_time(clock_.now()));
  } catch (...) {
    close();
    throw;
  }
}

void AlertRecording::capture() {
  const std::string& description = record_.description;
  try {
    if (!stream_) throw std::logic_error("recording stream is not open");
    const int stream_channels = stream_->channels();

    // Waiting for audio above the squelch threshold.
    say("waiting for audio " + description + " " + display_time(clock_.now()));
    const long long threshold = current_settings()->audio_threshold;
    say("threshold value: " + std::to_string(threshold));
    for (int block = 0; block < kWaitBlocks && !stop_requested(); ++block) {
      if (largest_sample(alertrecord(kBlockSeconds)) > current_settings()->audio_threshold) {
        say("threshold exceeded");
        break;
      }
    }

    // Main recording. Every change of the group restarts it with the (possibly longer) length.
    say("recording audio " + description + " " + display_time(clock_.now()));
    const auto samples_for = [&](int chunks) {
      return static_cast<std::size_t>(chunks) * kFramesPerChunk * stream_channels;
    };
    // Room for the main recording and the fewest release blocks that can end it.
    const int min_release_chunks =
        kReleaseChunksPerBlock *
        std::min(kMaxReleaseBlocks, static_cast<int>(std::ceil(record_.releaseTime * 5)));
    // The pre-roll: audio from before the (re)start of the main recording, where the stream
    // keeps it.
    const auto preroll = [&](std::vector<int16_t>& data) {
      if (record_.prerollSeconds <= 0) return;
      const std::vector<int16_t> before =
          stream_->preceding(static_cast<int>(record_.prerollSeconds * kSampleRate));
      data.insert(data.begin(), before.begin(), before.end());
    };
    std::vector<int16_t> data;
    int chunk_index = 0;
    int end_index = chunks_for(record_length_);
    data.reserve(samples_for(end_index + min_release_chunks));
    preroll(data);
    say("iterations: " + std::to_string(end_index));
    bool closed = false;
    GrowingCopy copy(growing_wav_path(wav_path_));
    const auto keep = [&](const std::vector<int16_t>& chunk) {
      data.insert(data.end(), chunk.begin(), chunk.end());
      copy.guard([&](GrowingWav& wav) {
        wav.append(stream_channels == 1 ? chunk : select_channel(chunk, channel()));
      });
    };
    while (chunk_index < end_index) {
      if (stop_requested()) {
        cut_short_ = true;
        break;
      }
      std::vector<int16_t> chunk = read_chunk();
      keep(chunk);
      // The check on the last chunk also closes the group to later joins, in the same hold of
      // the registry's lock, so no page can join once it can no longer restart the recording.
      const bool last = chunk_index + 1 >= end_index;
      if (registry_.group_changed(own_, group_copy_, last)) {
        for (const AlertEntry& entry : group_copy_) {
          const std::optional<ToneSet> joined = tones_.get(entry.description);
          if (joined && joined->recordSeconds > record_length_) {
            record_length_ = joined->recordSeconds;
            say("increasing recording length to  " + format_decimal(record_length_) +
                "  for stacked page");
          }
        }
        say("resetting iterations!");
        end_index = chunk_index + chunks_for(record_length_);
        data.clear();
        copy.guard([](GrowingWav& wav) { wav.restart(); });
        data.reserve(samples_for(end_index - chunk_index + min_release_chunks));
        preroll(data);
      } else if (last) {
        closed = true;
      }
      play(chunk);
      ++chunk_index;
    }
    release_playback_token();
    // No final check closed the group (a length of 0, or a change noticed on the last chunk
    // of a one-chunk length): close it now.
    if (!closed) registry_.close_group(own_, group_copy_);

    // Release detection: until the channel has been quiet for the release time.
    say("Waiting for Silence " + description + " " + display_time(clock_.now()));
    int quiet = 0;
    int blocks = 0;
    while (quiet < record_.releaseTime * 5 && blocks < kMaxReleaseBlocks) {
      if (stop_requested()) {
        cut_short_ = true;
        break;
      }
      std::vector<int16_t> chunk;
      for (int i = 0; i < kReleaseChunksPerBlock; ++i) {
        chunk = read_chunk();
        play(chunk);
        keep(chunk);
      }
      if (std::abs(largest_sample(chunk)) < current_settings()->audio_threshold) {
        ++quiet;
      } else {
        quiet = 0;
      }
      ++blocks;
    }
    say("Done recording " + description + " " + display_time(clock_.now()));
    release_playback_token();

    // The WAV file.
    std::vector<int16_t> samples;
    if (stream_channels == 1) {
      samples = std::move(data);
    } else {
      samples = select_channel(data, channel());
    }
    std::vector<int16_t>().swap(data);
    close();
    say(wav_path_);
    copy.guard([](GrowingWav& wav) { wav.finish(); });
    write_wav(wav_path_, samples);
    copy.remove();
    say("done writing WAV " + description + " " + display_time(clock_.now()));
  } catch (...) {
    close();
    release_playback_token_of(description);
    throw;
  }
}

}  // namespace halvane
