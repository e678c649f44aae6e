#include "runtime/program.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "alerts/convert.h"
#include "alerts/health_notices.h"
#include "alerts/heard_clips.h"
#include "alerts/registry.h"
#include "alerts/sequence.h"
#include "alerts/test_pages.h"
#include "audio/audio.h"
#include "audio/block_ring.h"
#include "audio/capture.h"
#include "audio/capture_path.h"
#include "audio/capture_thread.h"
#include "audio/devices.h"
#include "audio/environment.h"
#include "audio/ring_stream.h"
#include "base/call_queue.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/health.h"
#include "base/host_name.h"
#include "base/log.h"
#include "base/process.h"
#include "base/throttled.h"
#include "base/trace.h"
#include "base/wait.h"
#include "delivery/mail.h"
#include "delivery/mqtt.h"
#include "delivery/notifier.h"
#include "delivery/upload.h"
#include "detection/block_detection.h"
#include "detection/tone_loader.h"
#include "detection/tone_table.h"
#include "redundancy/heartbeat.h"
#include "redundancy/wiring.h"
#include "responder/service_client.h"
#include "responder/tone_sync.h"
#include "runtime/heard_journal.h"
#include "runtime/housekeeping.h"
#include "runtime/journal_setup.h"
#include "runtime/main_loop.h"
#include "runtime/restart.h"
#include "runtime/service_manager.h"
#include "runtime/shutdown.h"
#include "runtime/watchdog.h"
#include "settings/remote_tones.h"
#include "settings/settings.h"
#include "ui/audio_device_error.h"
#include "ui/desktop.h"
#include "ui/gui_start.h"
#include "ui/listen_stream.h"
#include "ui/page_calls.h"
#include "ui/status.h"
#include "ui/web_server.h"

namespace halvane {
namespace {

constexpr int kFramesPerBlock = 2048;
// Audio the block ring keeps (recordings and listeners read from it).
constexpr double kRingSeconds = 100.0;
constexpr double kCaptureAliveWindow = 1.0;
// Seconds between two readings of the free disk space and of the outbox for the health monitor.
constexpr double kSlowHealthReadings = 30.0;

// How long the main loop may go without completing a cycle, or the capture thread without
// a block read (a block takes 0.19 s), and how long the audio library may take to list or
// open the devices at start-up, before a stall watchdog restarts the program.
constexpr double kCycleStallLimit = 6.0;
constexpr double kStartupAudioLimit = 20.0;
// Work of the loop's own thread that may take longer than a cycle (housekeeping of large
// directories, the stale sweep).
constexpr double kLoopWorkLimit = 60.0;
// After a stop request, how long the main loop has to run the orderly exit before the signal
// thread ends the process without it (a read that never returns).
constexpr double kStopGrace = 3.0;
// How long the orderly exit waits for the pages in flight (the service manager's stop timeout
// is 20 s).
constexpr double kPagesDrain = 14.0;
// The exit call of the call channel ends the process with this status (EX_TEMPFAIL), not 0: a
// service manager that restarts the monitor on failure brings it back, so that a click (or any
// local program on the channel) cannot leave the station deaf. A stop that is meant to last goes
// through the service manager, or on a desktop through SIGINT or SIGTERM (status 0 either way).
constexpr int kExitCallStatus = 75;

constexpr const char* kReadingAudio = "reading audio input";
constexpr const char* kMainLoop = "the main loop";

// Exists while the program runs; left behind by an unclean end.
constexpr const char* kRunMarker = "./halvane.running";

int channels_for(const std::string& audio_channel) {
  return audio_channel == "left" || audio_channel == "right" ? 2 : 1;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Everything the running process holds. It lives until the process ends (never destroyed:
// detached worker threads may still use it when the process exits).
class Program {
 public:
  Program(std::string executable, PulseClientSetup pulse)
      : executable_(std::move(executable)), pulse_(pulse) {}
  ~Program() {
    if (startup_sync_.joinable()) startup_sync_.join();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  int run();

  // Device change from the pages: runs on the main-loop thread, between two block reads.
  // Returns false when the settings could not be written (the stream is left as it is).
  bool change_audio_device(bool input, int index);
  // The orderly exit: settings written, capture closed, the process ended with `status`. Safe
  // to call from any thread; the first caller ends the process.
  [[noreturn]] void exit_program(int status) { shutdown_.exit_program(status); }
  void install_signal_thread() { shutdown_.install_signal_thread(); }

 private:
  // start-up
  bool discover_audio_devices();
  void start_audio_stream(int input, int output);
  void start_capture_thread();
  [[noreturn]] void audio_device_error(DeviceProblem problem);
  bool restarted() const { return !restart_input_.empty(); }

  // main loop
  void start();
  void start_gui();
  void add_timers();
  void start_alert(const ToneSet& record, uint64_t detected_block);
  void stalled(const std::string& activity, double seconds);
  void start_health_monitor();
  std::string test_page(const std::string& description);

  std::string executable_;
  PulseClientSetup pulse_;
  std::string version_;
  Mp3Encoder mp3_encoder_ = Mp3Encoder::kNone;
  std::atomic<bool> settings_loaded_{false};
  // config.cfg as start-up, the pages and the tone sync write it: the tray's text follows the
  // instance id on every write.
  const ConfigFile config_{"config.cfg", [](const Settings& s) { refresh_tray(s.instance_id); }};

  DeviceDiscovery devices_;
  CaptureSource capture_;
  // The spine: the capture thread writes the ring; the detector (main loop), the recordings
  // and live playback read it.
  BlockRing ring_{BlockRing::blocks_for(kRingSeconds, kFramesPerBlock), 2 * kFramesPerBlock};
  std::unique_ptr<CaptureThread> capture_thread_;
  std::unique_ptr<RingReader> detector_reader_;
  LivePlayback playback_{LivePlayback::Options{[this] { return capture_.system(); },
                                               [this] { return capture_.output_device(); }}};
  std::atomic<bool> housekeeping_busy_{false};
  // When the capture thread last went round its loop (monotonic); the service manager's
  // keep-alive stops when it has not for a while (a read that never returns).
  std::atomic<double> capture_alive_{0};
  std::string restart_input_ = env_or_empty(kRestartInput);
  std::string restart_output_ = env_or_empty(kRestartOutput);

  ToneTable tones_;
  std::unique_ptr<AlertRegistry> registry_;
  std::unique_ptr<ToneLoader> loader_;
  std::shared_ptr<const ResponderClient> responder_;
  std::unique_ptr<ToneSync> tone_sync_;
  BlockDetection detection_{
      tones_, [this](const ToneSet& record, uint64_t block) { start_alert(record, block); }};
  HeardClips heard_clips_;
  StatusLine status_line_;
  std::unique_ptr<Mailer> mailer_;
  AlertServices services_;
  Notifications notifications_;
  JournalSetup journal_;
  Redundancy redundancy_;

  // Health notices; the journal's outbox view is connected to outbox_ once the journal exists.
  std::unique_ptr<HealthMonitor> health_;
  std::atomic<bool> tones_loaded_{false};
  OutboxSource outbox_;
  std::unique_ptr<HealthWatch> health_watch_;

  std::unique_ptr<MainLoop> loop_;
  CallTable page_calls_;
  std::unique_ptr<ListenStream> listen_;  // outlives the web server that serves it
  std::unique_ptr<WebServer> web_server_;
  ClosedPageReports closed_pages_{
      [this] { return web_server_ ? web_server_->open_pages() : std::vector<std::string>{}; }};
  StallWatchdog watchdog_{system_clock(), [this](const std::string& activity, double seconds) {
                            stalled(activity, seconds);
                          }};
  StallWatchdog capture_watchdog_{
      system_clock(),
      [this](const std::string& activity, double seconds) { stalled(activity, seconds); }};
  ServiceNotifier notifier_;
  Shutdown shutdown_{
      ExitParts{&notifier_, &watchdog_, &capture_watchdog_, &journal_, &capture_,
                [this] { return capture_thread_.get(); }, [this] { return registry_.get(); },
                [this] { return settings_loaded_.load(); }, kRunMarker, kPagesDrain, kStopGrace}};
  // The start-up tone sync (bounded by the service's request limits); last, so that it is
  // joined while the loader and the table it uses still exist.
  std::thread startup_sync_;
};

// The station's name in health notices: its instance id, else the host name.
std::string station_name() {
  if (!current_settings()->instance_id.empty()) return current_settings()->instance_id;
  const std::string host = host_name();
  return host.empty() ? "halvane" : host;
}

std::string version_from(const std::string& executable) {
  std::string base = std::filesystem::path(executable).filename().string();
  return base.substr(0, base.find('.'));
}

int Program::run() {
  // 1. Libraries are initialised before this point (static initialisation).
  say("STARTING IMPORTS");
  say("DONE IMPORTING");

  // 2.-3. Version and the responder service endpoint, fixed for the life of the process.
  version_ = version_from(executable_);
  {
    ServiceEndpoint endpoint = service_endpoint(version_);
    responder_ = std::make_shared<const ResponderClient>(make_https_transport(endpoint.url),
                                                         std::move(endpoint.secret));
  }

  // 4. Desktop or console mode.
  decide_mode();

  // 6. Directories, before the log tee exists.
  for (const char* dir : {"./logfiles", "./audio"}) {
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    if (ec && !std::filesystem::is_directory(dir)) {
      say(Severity::error, std::string("cannot create directory ") + dir + ": " + ec.message());
      return 1;
    }
  }

  // 7.-8. Log tee and version line. From here on the terminal never holds up a thread.
  Logger::install("./logfiles", now_seconds());
  try {
    Logger::start_terminal_writer();
  } catch (const std::exception& e) {
    print_trace("starting the terminal writer", e);
  }
  say("Version: " + version_);
  say(describe(pulse_));
  if (restarted()) say("restarted in place after a stall");

  // 10. Shared tables.
  registry_ = std::make_unique<AlertRegistry>(tones_, system_clock());

  // 11. Tool probe.
  mp3_encoder_ = choose_mp3_encoder(system_launcher());

  // 12. Settings.
  try {
    publish_settings(load_settings(config_.path));
    settings_loaded_ = true;
  } catch (const std::exception& e) {
    // The load has printed its trace; config.cfg stays as it is.
    say(Severity::error, "Halvane cannot start: " + std::string(e.what()));
    return 1;
  }

  // 13. Audio devices, watched: an audio library that hangs while listing restarts us.
  try {
    watchdog_.start();
  } catch (const std::exception& e) {
    print_trace("starting the stall watchdog", e);
  }
  watchdog_.expect("listing audio devices", kStartupAudioLimit);
  const bool devices_found = discover_audio_devices();
  watchdog_.idle();

  // 14. Redundancy settings and the clearing of the shared tracking files.
  redundancy_ = start_redundancy("redundant.cfg", tones_, *registry_);

  // The GUI port: the first free one from the configured port upwards.
  {
    const int port = choose_gui_port(static_cast<int>(current_settings()->gui_remote_access_port));
    update_settings([port](Settings& s) { s.gui_remote_access_port = port; });
  }

  // 15.-16. Instance id line; squelch floor.
  say(current_settings()->instance_id);
  if (current_settings()->audio_threshold < 1) {
    update_settings([](Settings& s) { s.audio_threshold = 1; });
  }

  // Services for the alert sequences.
  SmtpMailerOptions mail_options;
  mail_options.status_line = status_line_.writer();
  mailer_ = make_smtp_mailer(mail_options);
  health_ = std::make_unique<HealthMonitor>(system_clock(), station_name());
  // /health names every condition from its first answer, before the first check has run.
  health_counters().set_conditions(health_->conditions());
  health_->started(mark_running(kRunMarker, restarted()));
  health_->add_sink(email_notice_sink(*mailer_, [] { return current_settings()->health_emails; }));
  health_->add_sink(apprise_notice_sink([] { return current_settings()->health_notify_urls; }));
  services_.tones = &tones_;
  services_.registry = registry_.get();
  services_.mailer = mailer_.get();
  services_.launcher = &system_launcher();
  services_.clock = &system_clock();
  services_.audio = [this] { return capture_.system(); };
  services_.input_device = [this] { return capture_.input_device(); };
  services_.output_device = [this] { return capture_.output_device(); };
  services_.mp3_encoder = mp3_encoder_;
  services_.status_line = status_line_.writer();
  open_journal(journal_, *mailer_, services_);
  detection_.set_heard_store(heard_store(journal_.journal.get()));
  detection_.set_clip_saver(
      [this](const Heard& heard) {
        return heard_clips_.save(ring_, heard, current_settings()->audio_channel);
      },
      HeardClips::kTailSeconds);
  if (Journal* journal = journal_.journal.get()) {
    outbox_ = [journal]() -> std::optional<OutboxView> {
      const OutboxStats stats =
          journal->outbox_stats(static_cast<int64_t>(std::floor(system_clock().now())));
      return OutboxView{stats.pending, stats.oldest_pending_age_s, stats.give_ups};
    };
  }
  // Responder service: the service key is read when each operation starts.
  services_.hooks.prealert = [client = responder_](const ToneSet& record, const std::string& body,
                                                   double alert_time) {
    return client->Vantry_prealert(record.vantryToneId, body, alert_time,
                                   current_settings()->vantry_api_key);
  };
  services_.hooks.audio_alert = [client = responder_](
                                    const ToneSet& record, const std::string& body,
                                    double alert_time, const std::string& mp3_path,
                                    const std::optional<std::string>& prealert_id) {
    client->Vantry_audioalert(record.vantryToneId, body, alert_time, mp3_path,
                              current_settings()->vantry_api_key, prealert_id);
  };
  services_.hooks.upload = [](const std::vector<std::string>& files) {
    upload_recordings(*current_settings(), files);
  };
  add_redundancy_hooks(services_.hooks, redundancy_);
  // Notifications beside e-mail: webhook, MQTT, Apprise (the outbox seam is the give-up hook).
  NotifyWiring wiring;
  wiring.tone_urls = [this](const std::string& d) {
    auto r = tones_.get(d);
    return r ? r->notifyUrls : "";
  };
  wiring.tone_sets = [this] {
    std::vector<std::string> d;
    for (const ToneSet& r : tones_.snapshot()) d.push_back(r.description);
    return d;
  };
  notifications_ = start_notifications(wiring, outbox_give_up(journal_));
  register_notification_senders(journal_, notify_channels(wiring, notifications_.mqtt));
  services_.hooks.page_event = [n = notifications_.notifier.get()](const PageEvent& e) {
    n->post(e);
  };

  // 18. First tone load.
  ToneLoaderHooks hooks;
  hooks.registry_empty = [this] { return registry_->empty(); };
  hooks.warn = [](const std::string& title, const std::string& text, const std::string& line) {
    message_box(title, text, line);
  };
  hooks.remote = []() -> std::optional<LoadedToneFile> {
    RemoteToneOptions options;
    options.warn = [](const std::string& title, const std::string& text, const std::string& line) {
      message_box(title, text, line);
    };
    auto remote = read_remote_tone_file(options);
    if (!remote) return std::nullopt;
    return LoadedToneFile{std::move(remote->sections), std::move(remote->document),
                          /*remote=*/true};
  };
  tone_sync_ = std::make_unique<ToneSync>(responder_, "tones.cfg", config_,
                                          [this] { loader_->readtones(); });
  hooks.service_sync = [sync = tone_sync_.get()] { sync->vantry_updatetones(); };
  loader_ = std::make_unique<ToneLoader>(tones_, "tones.cfg", hooks, system_clock());
  // The local tone sets load first, so that a service that is slow or unreachable never leaves
  // the program deaf while it starts; the service sync follows on a thread of its own and
  // reloads the table once it has rewritten tones.cfg.
  auto warn_if_deaf = [this] {
    if (tones_.size() != 0) return;
    const std::string why = loader_->last_problem();
    say(Severity::warning,
        "WARNING: no tone set is loaded - Halvane is listening but cannot detect any page (" +
            (why.empty() ? std::string("tones.cfg holds no tone sets") : why) + ")");
  };
  loader_->readtones();
  tones_loaded_ = true;
  if (current_settings()->vantry_api_key.empty()) {
    warn_if_deaf();
  } else {
    try {
      startup_sync_ = std::thread([loader = loader_.get(), warn_if_deaf] {
        loader->updatetones(true);
        warn_if_deaf();
      });
    } catch (const std::exception& e) {
      print_trace("starting the start-up tone sync", e);
      warn_if_deaf();
    }
  }

  start_journal(journal_, services_);

  // 19. Capture stream.
  if (devices_found) {
    watchdog_.expect("opening the capture stream", kStartupAudioLimit);
    start_audio_stream(devices_.input_device, devices_.output_device);
    watchdog_.idle();
  } else {
    say("waiting for audio input \"" + restart_input_ + "\" to come back");
    capture_.wait_for(restart_input_, restart_output_);
  }

  // 20. History.
  detection_.reset_history();
  start_health_monitor();

  // 21. Desktop mode: this thread runs the tray, the main loop runs on the tray's start
  // thread. Console mode: the main loop runs on this thread.
  if (current_mode() == Mode::Desktop) {
    const auto start_page = [] {
      return "http://localhost:" + std::to_string(current_settings()->gui_remote_access_port) +
             "/index.html";
    };
    run_tray(current_settings()->instance_id, start_page, [this] {
      start();
      exit_program(0);
    });
    // The tray stops only in the orderly exit, whose thread ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  start();
  exit_program(0);
}

void Program::audio_device_error(DeviceProblem problem) {
  show_audio_device_error(problem);
  // A fatal device error is a failure: the exit status says so, so that a service manager
  // can restart the monitor.
  exit_program(1);
}

// Returns false only for a restarted program whose devices are not there (yet): it waits for
// them instead of ending.
bool Program::discover_audio_devices() {
  auto settings = current_settings();
  const auto make_system =
      audio_system_factory(choose_capture_path(restart_input_), settings->input_device_index,
                           settings->output_device_index);
  capture_.use_systems(make_system);
  StartupDevices found = discover_startup_devices(
      [&make_system] { return make_system()->devices(); }, settings->input_device_index,
      settings->output_device_index, restart_input_, restart_output_);
  devices_ = std::move(found.devices);
  if (found.problem != DeviceProblem::none) {
    if (restarted()) return false;
    audio_device_error(found.problem);
  }
  update_settings([this](Settings& s) {
    s.input_device_index = devices_.input_device_index;
    s.output_device_index = devices_.output_device_index;
  });
  return true;
}

void Program::start_audio_stream(int input, int output) {
  try {
    capture_.open(input, output, channels_for(current_settings()->audio_channel));
  } catch (const std::exception& e) {
    print_trace("opening the capture stream", e);
    if (restarted()) {
      say("waiting for audio input \"" + restart_input_ + "\" to come back");
      capture_.wait_for(restart_input_, restart_output_);
      return;
    }
    audio_device_error(DeviceProblem::cannot_open);
  }
}

void Program::add_timers() {
  // The pages still open, logged 2 s after a page closed.
  LoopTimer closed_pages;
  closed_pages.name = "closed pages";
  closed_pages.interval = [] { return 0.25; };
  closed_pages.on_loop = [this] { closed_pages_.report_due(monotonic_seconds()); };
  loop_->add_timer(std::move(closed_pages));

  // Tone reload (on a thread of its own) and housekeeping every update_interval minutes.
  ToneLoader* loader = loader_.get();
  LoopTimer reload;
  reload.name = "tone reload";
  reload.interval = [] { return current_settings()->update_interval * 60; };
  reload.on_thread = [loader] { loader->updatetones(!current_settings()->vantry_api_key.empty()); };
  loop_->add_timer(std::move(reload));

  // Housekeeping on a thread of its own (deletes on slow storage can take many seconds), one
  // run at a time.
  LoopTimer housekeeping;
  housekeeping.name = "housekeeping";
  housekeeping.interval = [] { return current_settings()->update_interval * 60; };
  housekeeping.on_thread = [this] {
    if (housekeeping_busy_.exchange(true)) return;
    try {
      delete_old_files(now_seconds());
      journal_housekeeping(journal_, now_seconds());
      heard_clips_.prune(now_seconds());
    } catch (...) {
      housekeeping_busy_ = false;
      throw;
    }
    housekeeping_busy_ = false;
  };
  loop_->add_timer(std::move(housekeeping));

  LoopTimer playback;
  playback.name = "live playback";
  playback.interval = [] { return 1.0; };
  playback.on_loop = [this] { playback_.close_if_idle(); };
  loop_->add_timer(std::move(playback));

  if (std::shared_ptr<MqttPublisher> mqtt = notifications_.mqtt) {
    LoopTimer health;  // the monitor's health sensor: /health's verdict (capture reading)
    health.name = "MQTT health";
    health.interval = [] { return 10.0; };
    health.on_loop = [mqtt] {
      mqtt->set_health(render_health(health_counters().snapshot()).status == 200);
    };
    loop_->add_timer(std::move(health));
  }

  LoopTimer heartbeat;
  heartbeat.name = "heartbeat file";
  heartbeat.interval = [] { return 60.0; };
  heartbeat.on_loop = [] { write_heartbeat(now_seconds()); };
  loop_->add_timer(std::move(heartbeat));

  AlertRegistry* registry = registry_.get();
  LoopTimer sweep;
  sweep.name = "stale alert sweep";
  sweep.interval = [] { return 300.0; };
  sweep.on_loop = [this, registry] {
    watchdog_.expect("the stale alert sweep", kLoopWorkLimit);
    registry->clear_stale_alerts();
  };
  loop_->add_timer(std::move(sweep));

  // The instance heartbeat check, from the first cycle on, after the block has been read.
  if (heartbeat_enabled(redundancy_.config)) {
    LoopTimer check;
    check.name = "instance heartbeat check";
    check.interval = [interval = heartbeat_interval(redundancy_.config)] { return interval; };
    check.on_thread = heartbeat_check(redundancy_.config, mailer_.get());
    check.due_at_once = true;
    check.after_read = true;
    loop_->add_timer(std::move(check));
  }
}

void Program::start() {
  write_heartbeat(now_seconds());
  MainLoop::Steps steps;
  // One wake-up per block: the loop sleeps on the ring until a block or a page call comes.
  steps.yield = [] { main_loop_calls().run_pending(); };
  steps.block = [this] {
    detection_.read(*detector_reader_, [] { return main_loop_calls().has_calls(); });
  };
  steps.cycle_done = [this] {
    watchdog_.expect(kMainLoop, kCycleStallLimit);
    const double now = monotonic_seconds();
    if (now - capture_alive_.load() < kCaptureAliveWindow) notifier_.alive(now);
  };
  loop_ = std::make_unique<MainLoop>(std::move(steps), system_clock());
  add_timers();
  start_capture_thread();
  start_gui();
  mark_main_loop_thread([this] { loop_->cycle(); });
  watchdog_.expect(kMainLoop, kCycleStallLimit);
  notifier_.ready();
  main_loop_calls().wake_on_post(&ring_.wake_word());
  struct Unhook {
    ~Unhook() { main_loop_calls().wake_on_post(nullptr); }
  } unhook;
  while (!stop_requested()) loop_->cycle();
}

void Program::start_gui() {
  PageCallHooks hooks;
  hooks.version = version_;
  hooks.freq = [this] { return detection_.freq(); };
  hooks.max_audio_level = [this] { return detection_.max_audio_level(); };
  hooks.devices = [this] { return devices_; };
  hooks.change_device = [this](bool input, int index) { return change_audio_device(input, index); };
  AlertRegistry* registry = registry_.get();
  hooks.reset_tones = [registry](double delay, const std::string& description) {
    registry->reset_tones(Delay(delay), description);
  };
  Mailer* mailer = mailer_.get();
  hooks.mail = [mailer](const std::string& to, const std::string& subject, const std::string& body,
                        const std::string& attach) {
    return mailer->mail(to, subject, body, attach);
  };
  ToneLoader* loader = loader_.get();
  hooks.reload_tones = [loader] {
    loader->updatetones(!current_settings()->vantry_api_key.empty());
  };
  hooks.reload_tone_file = [loader] { loader->readtones(); };
  hooks.message_box = [](const std::string& title, const std::string& text,
                         const std::string& line) { message_box(title, text, line); };
  hooks.exit = [this] {
    say("exit requested through the call channel - ending with status " +
        std::to_string(kExitCallStatus) + " so that a service manager starts Halvane again");
    exit_program(kExitCallStatus);
  };
  hooks.log_file = [] { return Logger::logfilename(); };
  hooks.config = config_;
  hooks.history = journal_history(journal_);  // empty without a journal: the recordings folder
  hooks.heard = [this](std::size_t limit) {
    return heard_clips_.present_only(detection_.heard().recent(limit));
  };
  hooks.measure_tone = [this](double seconds, std::function<void(const ToneReading&)> done) {
    detection_.meters().measure_tone(seconds, std::move(done));
  };
  hooks.measure_levels = [this](double seconds, std::function<void(const LevelReading&)> done) {
    detection_.meters().measure_levels(seconds, std::move(done));
  };
  hooks.health_state = [this] { return banner_json(health_->banner(), health_->conditions()); };
  hooks.test_page = [this](const std::string& description) { return test_page(description); };
  hooks.tone_set_names = [this] {
    std::vector<std::string> names;
    for (const ToneSet& record : tones_.snapshot()) names.push_back(record.description);
    return names;
  };
  add_page_calls(page_calls_, std::move(hooks));

  auto settings = current_settings();
  WebServerOptions options;
  options.root = pages_folder();
  options.port = static_cast<int>(settings->gui_remote_access_port);
  options.allow_remote = settings->allow_remote_access == 1;
  options.password = [] { return current_settings()->gui_password; };
  options.login_local = settings->gui_login_local == 1;
  options.post = [](std::function<void()> call) { main_loop_calls().post(std::move(call)); };
  options.window_closed = [this](const std::string&, const std::vector<std::string>&) {
    closed_pages_.closed(monotonic_seconds());
  };
  listen_ = std::make_unique<ListenStream>(
      ListenOptions{&ring_, [] { return current_settings()->audio_channel == "right" ? 1 : 0; }});
  options.listen = listen_.get();
  web_server_ = start_web_server(options, page_calls_, settings->start_headless != 1);
  if (WebServer* server = web_server_.get()) {
    status_line_.connect([server](const std::string& line) { server->push_status_line(line); });
  }
}

void Program::start_capture_thread() {
  detector_reader_ = std::make_unique<RingReader>(ring_, ring_.head());
  try {
    capture_watchdog_.start();
  } catch (const std::exception& e) {
    print_trace("starting the capture stall watchdog", e);
  }
  CaptureThreadOptions options;
  options.channels = [] { return channels_for(current_settings()->audio_channel); };
  options.alive = [this] {
    capture_alive_ = monotonic_seconds();
    capture_watchdog_.expect(kReadingAudio, kCycleStallLimit);
  };
  capture_thread_ = std::make_unique<CaptureThread>(capture_, ring_, std::move(options));
  try {
    capture_thread_->start();
  } catch (const std::exception& e) {
    // Without it nothing is heard: a restart is the only way on.
    print_trace("starting the capture thread", e);
    stalled("starting the capture thread", 0);
  }
}

void Program::start_health_monitor() {
  // The counters are read every second; the disk's free space and the outbox's query only every
  // kSlowHealthReadings seconds, as the conditions they feed are measured in megabytes and hours.
  struct SlowReadings {
    std::optional<double> free_mb;
    std::optional<OutboxView> outbox;
  };
  Throttled<SlowReadings> slow(system_clock(), kSlowHealthReadings, [outbox = outbox_] {
    return SlowReadings{free_megabytes("."), outbox ? outbox() : std::nullopt};
  });
  health_watch_ = std::make_unique<HealthWatch>(*health_, [this, slow = std::move(slow)]() mutable {
    HealthReadings r =
        readings_from(health_counters().snapshot(HealthCounters::OutboxFigures::skip));
    r.tones_loaded = tones_loaded_.load();
    r.tone_sets = tones_.size();
    const SlowReadings& s = slow.get();
    r.free_mb = s.free_mb;
    r.outbox = s.outbox;
    return r;
  });
}

std::string Program::test_page(const std::string& description) {
  const std::optional<ToneSet> record = tones_.get(description);
  if (!record) return "no tone set named " + description + " is loaded";
  auto settings = current_settings();
  std::optional<ToneSet> heard =
      detect_synthetic_page(*record, settings->tone_offset, settings->audio_threshold);
  if (!heard) return "the detector did not recognise the tones of " + description;
  heard->test = true;
  start_alert(*heard, ring_.head() - 1);  // recorded from the newest block on
  return "";
}

void Program::start_alert(const ToneSet& record, uint64_t detected_block) {
  AlertServices services = services_;
  // The recording reads the ring from the block after the one that completed the page.
  services.recording_stream = [this, from = detected_block + 1] {
    return std::make_unique<RingStream>(ring_, from, &playback_);
  };
  try {
    start_page(std::move(services), record);  // a worker's exception is traced under its name
  } catch (const std::exception& e) {
    print_trace("starting the alert sequence", e);
    say(Severity::error, "could not start the alert sequence for " + record.description +
                             " - the page is not delivered");
  }
}

void Program::stalled(const std::string& activity, double seconds) {
  shutdown_.stalled(activity, seconds, activity == kReadingAudio);
}

bool Program::change_audio_device(bool input, int index) {
  update_settings(
      [&](Settings& s) { (input ? s.input_device_index : s.output_device_index) = index; });
  try {
    config_.write(*current_settings());
  } catch (const std::exception& e) {
    // The new choice stays in memory; the stream is not reopened.
    print_trace("write_config", e);
    return false;
  }
  // The current stream is closed and a new one opened with the current channel setting; a
  // device that cannot be opened ends the program like at start-up.
  devices_.input_device = input ? index : capture_.input_device();
  devices_.output_device = input ? capture_.output_device() : index;
  // The capture thread owns the source: it reopens it between two reads.
  const int in = devices_.input_device, out = devices_.output_device;
  if (capture_thread_) {
    capture_thread_->post([this, in, out] { start_audio_stream(in, out); });
  } else {
    start_audio_stream(in, out);
  }
  return true;
}

}  // namespace

int run_program(const std::string& executable) {
  // Before any thread or audio library starts: the environment is set up for them here.
  const PulseClientSetup pulse = configure_pulse_client();
  auto* program = new Program(executable, pulse);  // lives until the process ends
  program->install_signal_thread();
  const int status = program->run();
  Logger::flush_terminal(1.0);
  return status;
}

}  // namespace halvane
