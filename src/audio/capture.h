// The capture stream and its recovery.
//
// The capture device is remembered by name, as chosen at start-up or by the operator, and so is
// the output device that recordings play back on. When a read fails, the stream is closed and
// reopened: each attempt finds the remembered devices by name in the device list (never by a
// bare index, since an audio server restart or a USB card coming and going renumbers the
// devices), and while the input device is absent or fails to open the attempts back off from
// 0.5 s to 10 s, each one logged. Listing the devices afresh costs memory that the audio
// libraries never give back, so a fresh listing is made only when the audio environment
// changed (see audio_environment_fingerprint) and, as a safety net while capture stays down,
// after 1 minute, doubling to once an hour. A change of the environment also cuts the back-off
// short, so capture resumes about a second after the device returns. After a reopen the device
// lists and maps follow the new numbering.
//
// read() and the other changing calls run on one thread (the capture thread); the device
// indices, lists and the library instance may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/devices.h"

namespace halvane {

class Clock;

struct CaptureOptions {
  std::function<std::shared_ptr<AudioSystem>()> make_system;  // default: PortAudio
  std::function<std::string()> environment;  // default: audio_environment_fingerprint
  const Clock* clock = nullptr;              // default: the system clock
  int frames_per_block = 2048;
  double first_backoff = 0.5;
  double max_backoff = 10.0;
  double watch_interval = 0.25;  // how often the environment is checked while capture is down
  double first_rescan = 60.0;
  double max_rescan = 3600.0;
};

class CaptureSource {
 public:
  using Options = CaptureOptions;

  explicit CaptureSource(Options options = {});
  ~CaptureSource();
  CaptureSource(const CaptureSource&) = delete;
  CaptureSource& operator=(const CaptureSource&) = delete;

  // Lists the devices afresh and opens the capture stream on the devices at these indices
  // (start-up, a device change), remembering their names. Throws AudioError; the previous
  // stream is closed either way.
  void open(int input_index, int output_index, int channels);
  // Closes the stream and releases the library instance.
  void close();
  // Where the library instances come from from now on (see capture_path.h). Before open() or
  // wait_for(), on the reading thread.
  void use_systems(std::function<std::shared_ptr<AudioSystem>()> make_system) {
    options_.make_system = std::move(make_system);
  }
  // Starts without a stream, waiting for the devices of these names: read() makes the reopen
  // attempts (a restarted program whose devices had not come back yet).
  void wait_for(const std::string& input_name, const std::string& output_name);

  // One block of interleaved samples. nullopt while capture is down: a failed read closes the
  // stream (logged), and reopen attempts are made from here when they are due. Never throws.
  std::optional<std::vector<int16_t>> read(int channels);
  bool capturing() const;
  // Channels of the open stream (0 while there is none). The reading thread only.
  int stream_channels() const { return stream_ ? stream_->channels() : 0; }
  // Seconds until the next reopen attempt is due (0 while capturing or when it is due now).
  double seconds_to_next_attempt() const;
  // Library instances made so far (each costs memory that is never given back).
  int listings() const;

  // The library instance that recording streams open through (null while there is none).
  std::shared_ptr<AudioSystem> system() const;
  int input_device() const;
  int output_device() const;
  std::string input_name() const;
  std::string output_name() const;
  // Lists and maps of the current numbering.
  DeviceDiscovery devices() const;

 private:
  void attempt(int channels);
  void list_afresh();
  void fail_attempt(const std::string& line);
  void set_current(int input, int output, std::vector<AudioDeviceInfo> list);

  Options options_;
  // Reading thread only.
  std::unique_ptr<CaptureStream> stream_;
  std::string fingerprint_;
  bool environment_changed_ = false;
  int attempts_ = 0;
  double backoff_ = 0;
  double next_attempt_ = 0;
  double next_watch_ = 0;
  double next_rescan_ = 0;
  double rescan_interval_ = 0;
  long last_overflows_ = 0;
  std::vector<AudioDeviceInfo> list_;

  // Shared with other threads.
  mutable std::mutex mutex_;
  std::shared_ptr<AudioSystem> system_;
  int input_device_ = 0;
  int output_device_ = 0;
  std::string input_name_;
  std::string output_name_;
  DeviceDiscovery devices_;
  int listings_ = 0;
  bool capturing_ = false;
};

}  // namespace halvane
