/*
 * Keeps one capture stream delivering blocks and brings it back after a failure. When a read
 * throws, read() drops the stream, and later calls run attempt(), which looks up the remembered
 * names in the last listing and opens again. list_afresh() replaces the library instance, so
 * attempt() repeats it only when there is no instance, the environment changed or a rescan is due.
 * The stream, timers and working list belong to the reading thread; mutex_ guards what other
 * threads read. open() or wait_for() must supply the names first.
 */
#include "audio/capture.h"

#include <algorithm>
#include <utility>

#include "audio/environment.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/health.h"
#include "base/log.h"
#include "base/trace.h"

namespace halvane {

CaptureSource::CaptureSource(Options options) : options_(std::move(options)) {
  if (!options_.make_system) options_.make_system = make_portaudio_system;
  if (!options_.environment) options_.environment = audio_environment_fingerprint;
  if (options_.clock == nullptr) options_.clock = &system_clock();
  rescan_interval_ = options_.first_rescan;
}

CaptureSource::~CaptureSource() { close(); }

// An index outside the list clears the input name but keeps the output name: a reopen without the
// playback device passes -1 here, and the next reopen still needs a name to look for.
void CaptureSource::set_current(int input, int output, std::vector<AudioDeviceInfo> list) {
  DeviceDiscovery devices = list_devices(list);
  std::lock_guard lock(mutex_);
  input_device_ = input;
  output_device_ = output;
  input_name_ = input >= 0 && static_cast<std::size_t>(input) < list.size()
                    ? list[static_cast<std::size_t>(input)].name
                    : "";
  output_name_ = output >= 0 && static_cast<std::size_t>(output) < list.size()
                     ? list[static_cast<std::size_t>(output)].name
                     : output_name_;
  devices_ = std::move(devices);
}

void CaptureSource::list_afresh() {
  // An instance made while another is alive shares the older device list: let go first.
  stream_.reset();
  {
    std::lock_guard lock(mutex_);
    system_.reset();
  }
  // Read before the listing, so that a change during it is seen at the next check.
  fingerprint_ = options_.environment();
  environment_changed_ = false;
  auto system = options_.make_system();
  {
    std::lock_guard lock(mutex_);
    system_ = system;
    ++listings_;
  }
  list_ = system->devices();
  {
    std::lock_guard lock(mutex_);
    devices_ = list_devices(list_);
  }
}

void CaptureSource::open(int input_index, int output_index, int channels) {
  close();
  list_afresh();
  std::shared_ptr<AudioSystem> system = this->system();
  stream_ = system->open_capture(input_index, output_index, channels, options_.frames_per_block);
  // Recorded only once the stream is open, so a throw above leaves the earlier names for read() to
  // look for.
  set_current(input_index, output_index, list_);
  {
    std::lock_guard lock(mutex_);
    capturing_ = true;
  }
  health_counters().set_capturing(true);
  last_overflows_ = 0;
  attempts_ = 0;
  rescan_interval_ = options_.first_rescan;
}

void CaptureSource::wait_for(const std::string& input_name, const std::string& output_name) {
  close();
  {
    std::lock_guard lock(mutex_);
    input_name_ = input_name;
    output_name_ = output_name;
    input_device_ = -1;
    output_device_ = -1;
  }
  attempts_ = 0;
  backoff_ = 0;
  // Both timers are due now, so the next read() makes an attempt and lists afresh.
  next_attempt_ = options_.clock->monotonic();
  next_rescan_ = next_attempt_;
}

void CaptureSource::close() {
  stream_.reset();
  std::lock_guard lock(mutex_);
  system_.reset();
  capturing_ = false;
  health_counters().set_capturing(false);
}

std::optional<std::vector<int16_t>> CaptureSource::read(int channels) {
  if (!stream_) {
    const double now = options_.clock->monotonic();
    if (now >= next_watch_) {
      next_watch_ = now + options_.watch_interval;
      // A change pulls the attempt forward to now; the flag lets it do so once, until
      // list_afresh() takes a new fingerprint.
      if (options_.environment() != fingerprint_ && !environment_changed_) {
        environment_changed_ = true;
        next_attempt_ = now;
        backoff_ = 0;
      }
    }
    if (now < next_attempt_) return std::nullopt;
    attempt(channels);
    if (!stream_) return std::nullopt;
  }

  std::vector<int16_t> samples;
  try {
    samples = stream_->read(options_.frames_per_block);
  } catch (const std::exception& e) {
    print_trace("reading audio input", e);
    say(Severity::warning, "audio input failed - closing the capture stream and reopening it");
    health_counters().read_error();
    health_counters().set_capturing(false);
    // system_ is kept, so the attempt can reopen from the listing at hand without a new instance.
    stream_.reset();
    {
      std::lock_guard lock(mutex_);
      capturing_ = false;
    }
    attempts_ = 0;
    backoff_ = 0;
    next_attempt_ = options_.clock->monotonic();
    next_watch_ = next_attempt_ + options_.watch_interval;
    // Puts the safety-net listing one interval off. With the defaults, starting from 60 s,
    // listings fall due about 60, 120, 240 and 480 s after the failure.
    next_rescan_ = next_attempt_ + rescan_interval_;
    return std::nullopt;
  }
  health_counters().block_read();
  // Recovery counts from the first block, not from the open, so a device that opens but delivers
  // nothing does not reset the rescan interval.
  if (attempts_ > 0) {
    say("audio input is working again");
    attempts_ = 0;
    rescan_interval_ = options_.first_rescan;
  }
  // The stream's count is a running total, so only its growth is reported: 3 and then 5 means 2
  // more.
  if (const long overflows = stream_->overflows(); overflows != last_overflows_) {
    say("audio input overflowed (" + std::to_string(overflows - last_overflows_) +
        " time(s)) - some audio was lost; listening goes on");
    health_counters().input_overflows(overflows - last_overflows_);
    last_overflows_ = overflows;
  }
  return samples;
}

void CaptureSource::fail_attempt(const std::string& line) {
  // With the defaults the waits run 0.5, 1, 2, 4, 8 and then 10 s, where the doubled 16 is cut to
  // max_backoff. A backoff_ of 0 marks a fresh start.
  backoff_ = backoff_ <= 0 ? options_.first_backoff : std::min(options_.max_backoff, backoff_ * 2);
  next_attempt_ = options_.clock->monotonic() + backoff_;
  say(line + " - next attempt in " + format_decimal(backoff_) + " s");
}

void CaptureSource::attempt(int channels) {
  ++attempts_;
  health_counters().reopen_attempt();
  say("reopening audio input, attempt " + std::to_string(attempts_));
  const std::string input_name = this->input_name();
  const std::string output_name = this->output_name();
  try {
    const double now = options_.clock->monotonic();
    // The fingerprint is read again here because read() looks only once per watch interval.
    if (!system() || environment_changed_ || now >= next_rescan_ ||
        options_.environment() != fingerprint_) {
      list_afresh();
      // Only a listing that was due moves the schedule, and only after it succeeded; one that
      // threw stays due.
      if (now >= next_rescan_) {
        next_rescan_ = now + rescan_interval_;
        rescan_interval_ = std::min(options_.max_rescan, rescan_interval_ * 2);
      }
    }
    const int input = find_device(list_, input_name, true);
    if (input < 0) {
      fail_attempt("audio input device \"" + input_name + "\" is not there");
      return;
    }
    const int output = find_device(list_, output_name, false);
    // A missing output does not stop capture: open_capture() gets -1 and set_current() keeps the
    // name.
    if (output < 0) {
      say("audio output device \"" + output_name +
          "\" is not there - recordings cannot play back until it returns");
    }
    stream_ = system()->open_capture(input, output, channels, options_.frames_per_block);
    set_current(input, output, list_);
    {
      std::lock_guard lock(mutex_);
      capturing_ = true;
    }
    health_counters().set_capturing(true);
    last_overflows_ = 0;
    backoff_ = 0;
    say("audio input reopened on \"" + input_name + "\" (device " + std::to_string(input) + ")");
  } catch (const std::exception& e) {
    stream_.reset();
    print_trace("reopening audio input", e);
    fail_attempt("audio input still failing");
  }
}

bool CaptureSource::capturing() const {
  std::lock_guard lock(mutex_);
  return capturing_;
}

// Reads stream_ and next_attempt_ without the lock, so it belongs on the reading thread. An
// overdue attempt gives 0, not a negative wait.
double CaptureSource::seconds_to_next_attempt() const {
  if (stream_) return 0;
  return std::max(0.0, next_attempt_ - options_.clock->monotonic());
}

int CaptureSource::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

// The caller's copy keeps the instance alive even after close() or a new listing lets go of it
// here.
std::shared_ptr<AudioSystem> CaptureSource::system() const {
  std::lock_guard lock(mutex_);
  return system_;
}

int CaptureSource::input_device() const {
  std::lock_guard lock(mutex_);
  return input_device_;
}

int CaptureSource::output_device() const {
  std::lock_guard lock(mutex_);
  return output_device_;
}

std::string CaptureSource::input_name() const {
  std::lock_guard lock(mutex_);
  return input_name_;
}

std::string CaptureSource::output_name() const {
  std::lock_guard lock(mutex_);
  return output_name_;
}

DeviceDiscovery CaptureSource::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

}  // namespace halvane
