// The health monitor: tells a person when the station stops listening, and when it is back.
//
// update() is given readings (from the health counters, the tone table, the disk and the
// outbox) and the limits from config.cfg, and keeps six named conditions:
//   audio_input_down  no block read for audio_down_alert_seconds;
//   channel_silent    no block above the squelch for silence_alert_hours (0: off), while the
//                     audio input is up;
//   no_tone_sets      a load or reload left no tone set (unhealthy: /health answers 503);
//   restarted         the watchdog restarted the program, or it started after an unclean end
//                     (held for kRestartHold after the start, then it recovers);
//   disk_low          free space under disk_low_mb where recordings and the journal go;
//   delivery_stuck    a message still undelivered after an hour (from the outbox seam).
// A condition that starts holding sends a notice to every sink; one that stops holding sends
// the recovery notice of that notice. At most one notice per condition per kNoticeInterval: a
// condition that comes back within the hour of its last notice sends none then; if it still
// holds when the hour is over, its notice goes out then (and its recovery later). A recovery
// follows only a notice that was sent.
//
// The banner of the Live page comes from the same readings: audio input down (no block for
// kHealthyBlockAge, so that it shows within seconds), no tone sets, delivery failing (a stuck
// message or a last delivery that failed), else listening.
//
// The monitor is driven by a Clock, so every rule can be tested with a fake one. Any thread may
// call it; sinks run on the caller's thread after the monitor's lock is released.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/health.h"

namespace halvane {

class Clock;
class Mailer;
struct Settings;

// What the monitor reads about the outbox. The journal supplies it once it is wired in; without
// it the supplier is empty and the delivery_stuck condition never holds.
struct OutboxView {
  long long pending = 0;
  double oldest_pending_age_s = 0;
  long long give_ups = 0;
};
using OutboxSource = std::function<std::optional<OutboxView>()>;

struct HealthReadings {
  double last_block_age = -1;       // seconds; -1 before the first block
  double last_loud_block_age = -1;  // seconds since a block above the squelch; -1 none yet
  double uptime = 0;                // seconds since the program started
  bool tones_loaded = false;        // the first load of the tone sets has finished
  std::size_t tone_sets = 0;
  std::optional<double> free_mb;  // free space where recordings and the journal are written
  std::optional<OutboxView> outbox;
  std::optional<bool> last_delivery_ok;
};

struct HealthLimits {
  double audio_down_seconds = 60;
  double silence_hours = 24;  // 0: off
  double disk_low_mb = 500;   // 0: off
};

struct HealthNotice {
  std::string condition;  // its name
  bool recovered = false;
  std::string subject;
  std::string body;
};
using NoticeSink = std::function<void(const HealthNotice&)>;

enum class StartKind { clean, unclean_end, watchdog_restart };

struct HealthBanner {
  std::string state;  // listening, audio_down, no_tone_sets, delivery_failing
  std::string text;
  double since = 0;  // wall clock; 0 for listening
};

class HealthMonitor {
 public:
  static constexpr double kNoticeInterval = 3600;
  static constexpr double kRestartHold = 600;
  static constexpr double kUndeliveredAge = 3600;

  // `station` names this station in the notices (the instance id or the host name).
  HealthMonitor(const Clock& clock, std::string station);

  void add_sink(NoticeSink sink);
  // How this run began; a restart or an unclean end raises the restarted condition.
  void started(StartKind kind);
  void update(const HealthReadings& readings, const HealthLimits& limits);

  std::vector<HealthCondition> conditions() const;
  HealthBanner banner() const;

 private:
  struct State {
    bool active = false;
    double since = 0;  // wall clock
    std::string detail;
    bool notified = false;    // the notice of this spell went out
    double last_notice = -1;  // monotonic; -1 never
  };
  void set(const std::string& name, bool active, const std::string& detail,
           std::vector<HealthNotice>& out);
  HealthNotice notice(const std::string& name, const State& state, bool recovered) const;

  const Clock& clock_;
  std::string station_;
  mutable std::mutex mutex_;
  std::vector<NoticeSink> sinks_;
  std::map<std::string, State> states_;
  std::optional<double> restart_at_;  // monotonic
  std::string restart_detail_;
  HealthReadings last_;
  double last_at_ = 0;  // wall clock of the last update
};

// A sink that e-mails every notice to the comma-separated list `recipients()` gives (nothing
// when it is empty), on a worker thread the sink owns (notices in order, at most 64 waiting),
// so that a slow server holds nobody.
NoticeSink email_notice_sink(Mailer& mailer, std::function<std::string()> recipients);
// The same through Apprise to the comma-separated URLs `urls()` gives (never logged whole).
NoticeSink apprise_notice_sink(std::function<std::string()> urls);

// The run marker: `path` exists while the program runs. Returns how this run began (the
// watchdog's restart when `restarted_in_place`, an unclean end when the marker was left
// behind) and writes the marker.
StartKind mark_running(const std::string& path, bool restarted_in_place);
// Removes the marker at an orderly end.
void clear_running(const std::string& path);

// Free megabytes on the file system of `path`; nullopt when it cannot be read.
std::optional<double> free_megabytes(const std::string& path);

// The readings from the process's health counters (blocks, loud blocks, uptime, last delivery).
HealthReadings readings_from(const HealthSnapshot& snapshot);

// The limits from the settings.
HealthLimits limits_from(const Settings& settings);

// On a thread of its own until it is destroyed: every `interval` seconds gathers the readings
// (`read`), updates the monitor with the current settings' limits and publishes its conditions
// to the process's health counters (/health). A reading that hangs holds only this thread; the
// destructor wakes the wait and joins.
class HealthWatch {
 public:
  HealthWatch(HealthMonitor& monitor, std::function<HealthReadings()> read, double interval = 1.0);
  ~HealthWatch();
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The banner as the Live page reads it (JSON object).
std::string banner_json(const HealthBanner& banner, const std::vector<HealthCondition>& conditions);

}  // namespace halvane
