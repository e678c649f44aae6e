// Recording the voice message that follows a page.
//
// The owning sequence hands it a duplex stream (1024 frames per chunk): in the program, one
// that reads the capture thread's ring from the page's block on; with preroll_seconds, the
// audio the stream still holds from before the main recording's start goes at its head. Stages: the record delay (stream stopped
// and started, blocks dropped), waiting for audio above the squelch threshold (at most 50
// blocks), the main recording of int(10.7666015625 * length) chunks, restarted and lengthened
// when pages join the group, release detection (until the channel has been quiet for the
// release time, at most 300 blocks), and the WAV file. Live playback goes to the output for
// one sequence at a time, the holder of the playback token; every sequence empties the token at
// the end of its main recording and of its release detection, and a failed recording gives it
// back when it holds it. The audio_channel setting is read when used, as long as it fits the
// open stream's channel count. The stream is closed on every way out.
//
// From the main recording on, the samples also go to a growing copy on disk
// (growing_wav_path: its header valid every two seconds), so that a crash or a power cut loses
// at most the last seconds; it is removed once the WAV file is written. A stop request (orderly
// exit) ends the recording where it stands: what was recorded so far becomes the WAV file and
// cut_short() says so.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alerts/registry.h"
#include "detection/tone_set.h"

namespace halvane {

class AudioSystem;
class Clock;
class DuplexStream;
class ToneTable;

constexpr double kChunksPerSecond = 11025.0 / 1024.0;  // 10.7666015625
constexpr int kFramesPerChunk = 1024;

// The growing copy of the recording whose WAV file is `wav_path`.
std::string growing_wav_path(const std::string& wav_path);

// int(10.7666015625 * seconds), cut towards zero.
int chunks_for(double seconds);

// playback_token: the description of the sequence that plays live audio, or "" for none.
// Testing and taking it are one step under its lock.
bool take_playback_token(const std::string& description);
void release_playback_token();
std::string playback_token();

class AlertRecording {
 public:
  AlertRecording(AlertRegistry& registry, const ToneTable& tones, const Clock& clock,
                 ToneSet record, double alert_time, std::string wav_path, AlertEntry own,
                 AlertGroup group_copy);
  ~AlertRecording();

  // Opens the recording stream (duplex, channels by the audio_channel setting). Throws.
  void open(AudioSystem& audio, int input_device, int output_device);
  // Opens on a stream made elsewhere (tests).
  void open(std::unique_ptr<DuplexStream> stream);

  // The record delay. Throws on failure after closing the stream.
  void record_delay();
  // Waiting for audio, main recording with the stacking check, release detection and the WAV
  // file. Throws on failure after closing the stream (no WAV file when it failed before the
  // write).
  void capture();

  // The group copy as last refreshed by the stacking check.
  const AlertGroup& group_copy() const { return group_copy_; }
  AlertGroup& group_copy() { return group_copy_; }
  double record_length() const { return record_length_; }
  // A stop request ended the recording early.
  bool cut_short() const { return cut_short_; }

 private:
  std::vector<int16_t> alertrecord(double seconds);
  // The audio_channel setting as it applies to the open stream.
  std::string channel() const;
  std::vector<int16_t> read_chunk();
  void play(const std::vector<int16_t>& chunk);
  void close();

  AlertRegistry& registry_;
  const ToneTable& tones_;
  const Clock& clock_;
  ToneSet record_;
  double alert_time_;
  std::string wav_path_;
  AlertEntry own_;
  AlertGroup group_copy_;
  double record_length_;
  std::unique_ptr<DuplexStream> stream_;
  std::string channel_at_open_;  // audio_channel when the stream was opened
  bool cut_short_ = false;
};

}  // namespace halvane
