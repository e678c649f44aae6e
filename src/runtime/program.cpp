#include "runtime/program.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "alerts/convert.h"
#include "alerts/registry.h"
#include "alerts/sequence.h"
#include "audio/audio.h"
#include "audio/devices.h"
#include "base/call_queue.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "base/trace.h"
#include "base/wait.h"
#include "delivery/mail.h"
#include "detection/detector.h"
#include "detection/tone_loader.h"
#include "detection/tone_table.h"
#include "runtime/housekeeping.h"
#include "settings/settings.h"
#include "ui/desktop.h"
#include "ui/status.h"

namespace halvane {
namespace {

constexpr int kFramesPerBlock = 2048;

const char* const kNoInputConsole =
    "No audio input devices found. If using onboard sound card, try plugging an audio cable "
    "into the input and output.  Halvane will now exit";
const char* const kNoOutputConsole =
    "No audio output devices found. If using onboard sound card, try plugging an audio cable "
    "into the input and output.  Halvane will now exit";
const char* const kTroubleConsole =
    "Halvane had trouble finding or accessing an audio device on your system.  You may need to "
    "plug a speaker and/or line input into your PC in order for the system to activate the "
    "audio device. Halvane will now exit.";
const char* const kTroubleDesktop =
    "Halvane had trouble finding or accessing an audio device on your system.\nYou may need to "
    "plug a speaker and/or line input into your PC in order for the system to activate the "
    "audio device.\nHalvane will now exit.";
const char* const kDeviceHint =
    "If using onboard sound card, try plugging an audio cable into the input and output.";

// Everything the running process holds. It lives until the process ends (never destroyed:
// detached worker threads may still use it when the process exits).
class Program {
 public:
  explicit Program(std::string executable) : executable_(std::move(executable)) {}
  int run();

 private:
  // start-up
  void discover_audio_devices();
  void start_audio_stream();
  void audio_device_error(const std::string& console, const std::string& desktop);

  // main loop
  void start();
  void cycle();
  std::vector<int16_t> record(double seconds, const std::string& channel);
  bool ensure_capture(double now);
  void capture_failed(const std::exception& e);
  void start_alert(const ToneSet& record);

  // exit
  [[noreturn]] void exit_program(int status);

 public:
  // Device change from the pages: runs on the main-loop thread, between two block reads.
  void change_audio_device(bool input, int index);

 private:
  std::shared_ptr<AudioSystem> audio() {
    std::lock_guard lock(audio_mutex_);
    return p_;
  }

  std::string executable_;
  std::string version_;
  bool ffmpeg_ = false;
  std::atomic<double> freq_{0};
  std::atomic<long long> max_audio_level_{0};
  std::atomic<long long> squelch_level_{0};

  DeviceDiscovery devices_;
  std::atomic<int> input_device_{0};
  std::atomic<int> output_device_{0};

  std::mutex audio_mutex_;  // guards p_ (read by alert threads for their recording streams)
  std::shared_ptr<AudioSystem> p_;
  std::unique_ptr<CaptureStream> capture_;  // main-loop thread only

  // Capture recovery: attempts since the last good read and when to try next.
  int reopen_attempts_ = 0;
  double next_reopen_ = 0;
  long last_overflows_ = 0;

  ToneTable tones_;
  std::unique_ptr<AlertRegistry> registry_;
  std::unique_ptr<ToneLoader> loader_;
  Detector detector_;
  std::unique_ptr<Mailer> mailer_;
  AlertServices services_;

  double last_tone_update_ = 0;
  double last_log_heartbeat_ = 0;
  double last_clear_time_ = 0;
};

// Signals: SIGINT and SIGTERM request the orderly exit; they are taken by one thread with
// sigwait so that no handler runs in the middle of other work.
void install_signal_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) {
      say(std::string("signal ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
          " received - shutting down");
      request_stop();
    }
  }).detach();
}

std::string version_from(const std::string& executable) {
  std::string base = std::filesystem::path(executable).filename().string();
  return base.substr(0, base.find('.'));
}

int Program::run() {
  install_signal_thread();

  // 1. Libraries are initialised before this point (static initialisation).
  say("STARTING IMPORTS");
  say("DONE IMPORTING");

  // 2.-3. Version; the responder endpoint choice joins with the service client.
  version_ = version_from(executable_);

  // 4. Desktop or console mode.
  decide_mode();

  // 6. Directories, before the log tee exists.
  for (const char* dir : {"./logfiles", "./audio"}) {
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    if (ec && !std::filesystem::is_directory(dir)) {
      say(std::string("cannot create directory ") + dir + ": " + ec.message());
      return 1;
    }
  }

  // 7.-8. Log tee and version line.
  Logger::install("./logfiles", now_seconds());
  say("Version: " + version_);

  // 10. Shared tables.
  registry_ = std::make_unique<AlertRegistry>(tones_, system_clock());

  // 11. Tool probe.
  ffmpeg_ = probe_ffmpeg(system_launcher());
  say(ffmpeg_ ? "FFMPEG FOUND" : "FFMPEG NOT FOUND");

  // 12. Settings.
  try {
    publish_settings(load_settings("config.cfg"));
  } catch (const std::exception& e) {
    // The load has printed its trace; config.cfg stays as it is.
    say("Halvane cannot start: " + std::string(e.what()));
    return 1;
  }

  // 13. Audio devices.
  discover_audio_devices();

  // 14. Redundancy settings join with the redundancy subsystem.

  // 15.-16. Instance id line; squelch floor.
  say(current_settings()->instance_id);
  if (current_settings()->audio_threshold < 1) {
    update_settings([](Settings& s) { s.audio_threshold = 1; });
  }

  // Services for the alert sequences.
  SmtpMailerOptions mail_options;
  mail_options.status_line = [](const std::string& line) { write_status_line(line); };
  mailer_ = make_smtp_mailer(mail_options);
  services_.tones = &tones_;
  services_.registry = registry_.get();
  services_.mailer = mailer_.get();
  services_.launcher = &system_launcher();
  services_.clock = &system_clock();
  services_.audio = [this] { return audio(); };
  services_.input_device = [this] { return input_device_.load(); };
  services_.output_device = [this] { return output_device_.load(); };
  services_.ffmpeg = ffmpeg_;
  services_.status_line = [](const std::string& line) { write_status_line(line); };

  // 18. First tone load.
  ToneLoaderHooks hooks;
  hooks.registry_empty = [this] { return registry_->empty(); };
  hooks.warn = [](const std::string& title, const std::string& text, const std::string& line) {
    message_box(title, text, line);
  };
  loader_ = std::make_unique<ToneLoader>(tones_, "tones.cfg", hooks, system_clock());
  loader_->updatetones(!current_settings()->vantry_api_key.empty());

  // 19. Capture stream.
  start_audio_stream();

  // 20. Timers and history.
  last_tone_update_ = now_seconds();
  last_log_heartbeat_ = last_tone_update_;
  detector_.reset_history();

  // 21. Console mode: the main loop runs on this thread.
  start();
  exit_program(0);
}

void Program::audio_device_error(const std::string& console, const std::string& desktop) {
  if (current_mode() == Mode::Desktop) {
    display_error("Audio Device Error", desktop);
  } else {
    say(console);
  }
  // A fatal device error is a failure: the exit status says so, so that a service manager
  // can restart the monitor.
  exit_program(1);
}

void Program::discover_audio_devices() {
  std::vector<AudioDeviceInfo> list;
  try {
    auto system = make_portaudio_system();
    list = system->devices();
  } catch (const std::exception& e) {
    print_trace("audio device discovery", e);
    audio_device_error(kTroubleConsole, kTroubleDesktop);
  }
  auto settings = current_settings();
  try {
    devices_ = discover_devices(list, settings->input_device_index, settings->output_device_index);
  } catch (const NoInputDevices&) {
    audio_device_error(kNoInputConsole, std::string("No audio input devices found.\n") +
                                            kDeviceHint + "\nHalvane will now exit");
  } catch (const NoOutputDevices&) {
    audio_device_error(kNoOutputConsole, std::string("No audio output devices found.\n") +
                                             kDeviceHint + "\nHalvane will now exit");
  }
  update_settings([this](Settings& s) {
    s.input_device_index = devices_.input_device_index;
    s.output_device_index = devices_.output_device_index;
  });
  input_device_ = devices_.input_device;
  output_device_ = devices_.output_device;
}

int channels_for(const std::string& audio_channel) {
  return audio_channel == "left" || audio_channel == "right" ? 2 : 1;
}

void Program::start_audio_stream() {
  try {
    auto system = make_portaudio_system();
    auto stream =
        system->open_capture(input_device_, output_device_,
                             channels_for(current_settings()->audio_channel), kFramesPerBlock);
    {
      std::lock_guard lock(audio_mutex_);
      p_ = system;
    }
    capture_ = std::move(stream);
    last_overflows_ = 0;
  } catch (const std::exception& e) {
    print_trace("opening the capture stream", e);
    if (current_mode() == Mode::Desktop) {
      display_error("Audio Device Error", kTroubleDesktop);
    } else {
      say(std::string("Audio Device Error - ") + kTroubleConsole);
    }
    exit_program(1);
  }
}

void Program::start() {
  mark_main_loop_thread();
  last_clear_time_ = now_seconds();
  write_heartbeat(last_clear_time_);
  set_main_loop_pump([this] { cycle(); });
  while (!stop_requested()) cycle();
}

void Program::cycle() {
  auto settings = current_settings();
  double now = now_seconds();

  // Tone reload and housekeeping.
  if (now - last_tone_update_ > settings->update_interval * 60) {
    const bool service = !settings->vantry_api_key.empty();
    ToneLoader* loader = loader_.get();
    std::thread([loader, service] {
      try {
        loader->updatetones(service);
      } catch (const std::exception& e) {
        print_trace("tone reload", e);
      }
    }).detach();
    delete_old_files(now);
    last_tone_update_ = now;
  }

  now = now_seconds();
  if (now - last_log_heartbeat_ > 60) {
    last_log_heartbeat_ = now;
    write_heartbeat(now);
  }

  now = now_seconds();
  if (now - last_clear_time_ > 300) {
    registry_->clear_stale_alerts();
    last_clear_time_ = now;
  }

  // Yield: queued page calls run here.
  main_loop_calls().run_for(0.05);
  if (stop_requested()) return;

  // One block.
  std::vector<int16_t> block = record(0.2, settings->audio_channel);
  if (block.empty()) return;

  long long level = 0;
  for (int16_t s : block) level = std::max<long long>(level, std::llabs(s));
  max_audio_level_ = level;

  try {
    settings = current_settings();
    auto result = detector_.step(block, level, settings->audio_threshold, settings->tone_offset,
                                 tones_, now_seconds());
    if (result.above_threshold) freq_ = result.freq;
    for (const ToneSet& record : result.matches) start_alert(record);
  } catch (const std::exception& e) {
    print_trace("detector", e);
  }
}

void Program::start_alert(const ToneSet& record) {
  AlertServices services = services_;
  try {
    std::thread([services, record]() mutable {
      try {
        alert(services, std::move(record));
      } catch (const std::exception& e) {
        print_trace("alert sequence", e);
      }
    }).detach();
  } catch (const std::exception& e) {
    print_trace("starting the alert sequence", e);
  }
}

// Reads the whole part of 11025 / 2048 * seconds blocks and splits them by channel. Returns
// an empty block when the capture stream is down (it is being reopened).
std::vector<int16_t> Program::record(double seconds, const std::string& channel) {
  const int blocks = static_cast<int>(static_cast<double>(kSampleRate) / kFramesPerBlock * seconds);
  if (!ensure_capture(now_seconds())) return {};
  std::vector<int16_t> samples;
  try {
    for (int i = 0; i < blocks; ++i) {
      std::vector<int16_t> part = capture_->read(kFramesPerBlock);
      samples.insert(samples.end(), part.begin(), part.end());
    }
  } catch (const std::exception& e) {
    capture_failed(e);
    return {};
  }
  if (reopen_attempts_ > 0) {
    say("audio input is working again");
    reopen_attempts_ = 0;
  }
  if (const long overflows = capture_->overflows(); overflows != last_overflows_) {
    say("audio input overflowed (" + std::to_string(overflows - last_overflows_) +
        " time(s)) - some audio was lost; listening goes on");
    last_overflows_ = overflows;
  }
  return select_channel(samples, channel);
}

void Program::capture_failed(const std::exception& e) {
  print_trace("reading audio input", e);
  say("audio input failed - closing the capture stream and reopening it");
  capture_.reset();
  std::lock_guard lock(audio_mutex_);
  p_.reset();
}

// Keeps the capture stream open: reopens it with a growing back-off (0.5 s doubling up to
// 10 s) while the device fails. Page calls keep running between the attempts.
bool Program::ensure_capture(double now) {
  if (capture_) return true;
  if (now < next_reopen_) {
    main_loop_calls().run_for(std::min(0.2, next_reopen_ - now));
    return false;
  }
  ++reopen_attempts_;
  say("reopening audio input, attempt " + std::to_string(reopen_attempts_));
  try {
    {
      std::lock_guard lock(audio_mutex_);
      p_.reset();
    }
    auto system = make_portaudio_system();
    // After the audio server restarts the devices may be numbered anew: find ours by name.
    int input = input_device_, output = output_device_;
    auto list = system->devices();
    auto find = [&list](const std::string& name, bool want_input, int fallback) {
      for (int i = static_cast<int>(list.size()) - 1; i >= 0; --i) {
        const auto& d = list[static_cast<std::size_t>(i)];
        if (d.name == name && (want_input ? d.max_input_channels : d.max_output_channels) > 0)
          return i;
      }
      return fallback;
    };
    if (auto it = devices_.inv_input_device_indices.find(input);
        it != devices_.inv_input_device_indices.end())
      input = find(it->second, true, input);
    if (auto it = devices_.inv_output_device_indices.find(output);
        it != devices_.inv_output_device_indices.end())
      output = find(it->second, false, output);
    auto stream = system->open_capture(
        input, output, channels_for(current_settings()->audio_channel), kFramesPerBlock);
    input_device_ = input;
    output_device_ = output;
    {
      std::lock_guard lock(audio_mutex_);
      p_ = system;
    }
    capture_ = std::move(stream);
    last_overflows_ = 0;
    say("audio input reopened");
    return true;
  } catch (const std::exception& e) {
    print_trace("reopening audio input", e);
    double delay = std::min(10.0, 0.5 * std::pow(2.0, std::min(reopen_attempts_ - 1, 5)));
    next_reopen_ = now_seconds() + delay;
    say("audio input still failing - next attempt in " + format_decimal(delay) + " s");
    return false;
  }
}

void Program::change_audio_device(bool input, int index) {
  update_settings(
      [&](Settings& s) { (input ? s.input_device_index : s.output_device_index) = index; });
  (input ? input_device_ : output_device_) = index;
  try {
    write_config(*current_settings());
  } catch (const std::exception& e) {
    print_trace("write_config", e);
  }
  // The current stream is closed and a new one opened with the current channel setting; a
  // device that cannot be opened ends the program like at start-up.
  capture_.reset();
  {
    std::lock_guard lock(audio_mutex_);
    p_.reset();
  }
  start_audio_stream();
}

void Program::exit_program(int status) {
  request_stop();
  try {
    write_config(*current_settings());
  } catch (...) {
  }
  try {
    capture_.reset();
  } catch (...) {
  }
  try {
    std::lock_guard lock(audio_mutex_);
    p_.reset();
  } catch (...) {
  }
  std::fflush(stdout);
  // Detached worker threads may still run: end without running static destructors under them.
  _exit(status);
}

std::atomic<Program*> the_program{nullptr};

}  // namespace

int run_program(const std::string& executable) {
  auto* program = new Program(executable);  // lives until the process ends
  the_program = program;
  return program->run();
}

void request_audio_device_change(bool input, int index) {
  main_loop_calls().post([input, index] {
    if (Program* program = the_program.load()) program->change_audio_device(input, index);
  });
}

}  // namespace halvane
