/*
 * Watches the program's health, tells people when a condition starts or ends, and supplies the
 * data for the status banner. HealthWatch runs a thread that regularly passes fresh readings and
 * limits to HealthMonitor::update, which updates one State per condition and collects the notices
 * due. These go to the registered sinks after the monitor's mutex is released; the e-mail and
 * Apprise sinks queue the sending on a NoticeWorker thread of their own. conditions() and banner()
 * read the same states under that mutex. mark_running and clear_running keep a marker file that
 * tells a clean start from an unclean one, for started().
 */
#include "alerts/health_notices.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"
#include "delivery/apprise.h"
#include "delivery/mail.h"
#include "settings/settings.h"

namespace halvane {
namespace {

constexpr const char* kAudioDown = "audio_input_down";
constexpr const char* kSilent = "channel_silent";
constexpr const char* kNoTones = "no_tone_sets";
constexpr const char* kRestarted = "restarted";
constexpr const char* kDiskLow = "disk_low";
constexpr const char* kStuck = "delivery_stuck";

// The conditions in the order /health and the notices name them, with their titles.
struct ConditionInfo {
  const char* name;
  const char* title;
  const char* recovered;
  // Passed on unchanged in the HealthCondition list; only the missing tone sets set it.
  bool unhealthy;
};
constexpr ConditionInfo kConditions[] = {
    {kAudioDown, "audio input down", "audio input back", false},
    {kSilent, "channel silent", "channel heard again", false},
    {kNoTones, "no tone sets loaded", "tone sets loaded again", true},
    {kRestarted, "restarted", "running again since the restart", false},
    {kDiskLow, "disk space low", "disk space back", false},
    {kStuck, "message undelivered", "undelivered messages cleared", false},
};

const ConditionInfo& info(const std::string& name) {
  for (const ConditionInfo& c : kConditions) {
    if (name == c.name) return c;
  }
  // An unknown name gets the audio entry's wording, so a new condition needs its own row in
  // kConditions.
  return kConditions[0];
}

std::string seconds_text(double seconds) {
  // The cast drops the fraction, so 90.7 is shown as 90.
  return format_decimal(static_cast<double>(static_cast<long long>(seconds))) + " s";
}

// Age of the newest event, or of the start when there was none yet.
double age_or_uptime(double age, double uptime) { return age < 0 ? uptime : age; }

}  // namespace

HealthMonitor::HealthMonitor(const Clock& clock, std::string station)
    : clock_(clock), station_(std::move(station)) {
  // Creates a State for every condition up front, because conditions() and banner() are const and
  // look them up with at(), which throws on a missing key.
  for (const ConditionInfo& c : kConditions) states_[c.name];
}

void HealthMonitor::add_sink(NoticeSink sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void HealthMonitor::started(StartKind kind) {
  if (kind == StartKind::clean) return;
  std::lock_guard lock(mutex_);
  // Only records the restart; the next update() raises the condition. The monotonic clock keeps
  // the hold time unaffected by changes to the wall clock.
  restart_at_ = clock_.monotonic();
  restart_detail_ = kind == StartKind::watchdog_restart
                        ? "the watchdog restarted Halvane after a stall"
                        : "Halvane started after an unclean end (a crash, a kill or a power loss)";
}

// Builds the text from the table row and the state. A recovery gives the time it ended in place of
// the detail, and "Since" is the start of the condition in both cases.
HealthNotice HealthMonitor::notice(const std::string& name, const State& state,
                                   bool recovered) const {
  const ConditionInfo& c = info(name);
  HealthNotice n;
  n.condition = name;
  n.recovered = recovered;
  n.subject = "Halvane " + station_ + ": " + (recovered ? c.recovered : c.title);
  n.body = "Station: " + station_ + "\n" + (recovered ? "Recovered: " : "Problem: ") + c.title +
           "\nSince: " + display_time(state.since) + "\n";
  if (recovered) {
    n.body += "Back at: " + display_time(clock_.now()) + "\n";
  } else {
    n.body += state.detail + "\n";
  }
  return n;
}

// Moves one condition to `active` and appends any notice due to `out`. The caller holds mutex_. A
// notice is sent once per active spell, and a new one must come at least kNoticeInterval after the
// last. Told at 100, ended at 200 and back at 300, a condition stays unannounced until 100 +
// kNoticeInterval, and is then announced with the start time of the new spell if it still holds.
void HealthMonitor::set(const std::string& name, bool active, const std::string& detail,
                        std::vector<HealthNotice>& out) {
  State& s = states_[name];
  const double mono = clock_.monotonic();
  if (active) {
    if (!s.active) {
      s.active = true;
      s.since = clock_.now();
      s.notified = false;
    }
    // Refreshed on every update, so conditions() shows current figures although the notice is not
    // repeated.
    s.detail = detail;
    const bool hour_over = s.last_notice < 0 || mono - s.last_notice >= kNoticeInterval;
    if (!s.notified && hour_over) {
      s.notified = true;
      s.last_notice = mono;
      out.push_back(notice(name, s, false));
    }
  } else if (s.active) {
    // A spell nobody was told about ends without a recovery notice. last_notice is kept, so the
    // interval still counts across spells.
    if (s.notified) out.push_back(notice(name, s, true));
    s.active = false;
    s.notified = false;
    s.detail.clear();
  }
}

void HealthMonitor::update(const HealthReadings& r, const HealthLimits& limits) {
  std::vector<HealthNotice> out;
  std::vector<NoticeSink> sinks;
  {
    std::lock_guard lock(mutex_);
    last_ = r;
    last_at_ = clock_.now();
    // A negative age means no event yet, so the uptime stands in: with no block read 40 s after
    // the start, the age is 40, and a limit of 30 is exceeded.
    const double block_age = age_or_uptime(r.last_block_age, r.uptime);
    const bool audio_down = block_age >= limits.audio_down_seconds;
    set(kAudioDown, audio_down, "No audio block read for " + seconds_text(block_age) + ".", out);

    // While the input is down the channel is not judged silent, since there are no blocks to
    // judge. A limit of 0 hours turns the check off; 2 hours means 7200 s.
    const double quiet = age_or_uptime(r.last_loud_block_age, r.uptime);
    const bool silent =
        !audio_down && limits.silence_hours > 0 && quiet >= limits.silence_hours * 3600;
    set(kSilent, silent,
        "No block above the squelch for " + seconds_text(quiet) +
            " - is the receiver on and its cable in?",
        out);

    set(kNoTones, r.tones_loaded && r.tone_sets == 0,
        "No tone set is loaded: Halvane listens but cannot detect any page.", out);

    // A restart is an event, not a lasting state, so it counts as active for kRestartHold and then
    // ends like any other condition.
    const bool restart_holds =
        restart_at_.has_value() && clock_.monotonic() - *restart_at_ < kRestartHold;
    set(kRestarted, restart_holds, restart_detail_, out);
    // Done after set(), which has by then handled the end of the condition.
    if (!restart_holds) restart_at_.reset();

    // Unknown free space never counts as low, and a limit of 0 turns the check off.
    const bool disk_low = limits.disk_low_mb > 0 && r.free_mb && *r.free_mb < limits.disk_low_mb;
    set(kDiskLow, disk_low,
        "Free space where recordings are written: " +
            format_decimal(r.free_mb ? static_cast<double>(static_cast<long long>(*r.free_mb))
                                     : 0) +
            " MB.",
        out);

    const bool stuck =
        r.outbox && r.outbox->pending > 0 && r.outbox->oldest_pending_age_s >= kUndeliveredAge;
    set(kStuck, stuck,
        r.outbox ? std::to_string(r.outbox->pending) + " message(s) waiting, the oldest for " +
                       seconds_text(r.outbox->oldest_pending_age_s) + "."
                 : std::string(),
        out);
    // The sinks are copied under the lock and called without it, so a slow sink does not block
    // conditions() or banner(), and a sink may call back into the monitor.
    if (!out.empty()) sinks = sinks_;
  }
  for (const HealthNotice& n : out) {
    say("health notice: " + n.subject);
    for (const NoticeSink& sink : sinks) {
      // One sink's failure must not keep the notice from the remaining sinks.
      try {
        sink(n);
      } catch (const std::exception& e) {
        print_trace("health notice", e);
      }
    }
  }
}

std::vector<HealthCondition> HealthMonitor::conditions() const {
  std::lock_guard lock(mutex_);
  std::vector<HealthCondition> list;
  for (const ConditionInfo& c : kConditions) {
    const State& s = states_.at(c.name);
    // set() leaves `since` in place when a condition ends, so it is masked with 0 here.
    list.push_back(HealthCondition{c.name, s.active, c.unhealthy, s.active ? s.since : 0,
                                   s.active ? s.detail : std::string()});
  }
  return list;
}

// Picks a single state, the first that applies: audio, then tone sets, then delivery. Audio is
// judged by kHealthyBlockAge, not by the configurable limit that update() uses, so the banner and
// the audio condition can differ.
HealthBanner HealthMonitor::banner() const {
  std::lock_guard lock(mutex_);
  const double age = age_or_uptime(last_.last_block_age, last_.uptime);
  if (age >= kHealthyBlockAge) {
    // The age was measured at the last update, so it is subtracted from that time and not from
    // now: an update at 1000 with an age of 30 gives 970.
    const double since = last_at_ - age;
    return {"audio_down", "Audio input down since " + display_time(since), since};
  }
  if (states_.at(kNoTones).active) {
    return {"no_tone_sets", "No tone sets loaded", states_.at(kNoTones).since};
  }
  if (states_.at(kStuck).active) {
    return {"delivery_failing", "Delivery failing", states_.at(kStuck).since};
  }
  if (last_.last_delivery_ok == false) return {"delivery_failing", "Delivery failing", 0};
  return {"listening", "Listening", 0};
}

namespace {

// Runs notices' sends in order on one thread it owns; at most kLimit wait, later ones are
// dropped with a line. The destructor lets the running send end and joins.
class NoticeWorker {
 public:
  static constexpr std::size_t kLimit = 64;

  NoticeWorker() : thread_([this] { run(); }) {}
  ~NoticeWorker() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> send) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // A running job has already left the queue, so up to 64 can wait behind it.
      if (jobs_.size() >= kLimit) {
        say(Severity::warning,
            "health notice dropped: " + std::to_string(kLimit) + " are waiting to be sent");
        return;
      }
      jobs_.push_back(std::move(send));
    }
    wake_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait(hold, [this] { return stop_ || !jobs_.empty(); });
        // Tested before the queue, so on shutdown jobs still waiting are discarded unsent.
        if (stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, so post() does not wait for a slow send.
      try {
        job();
      } catch (const std::exception& e) {
        print_trace("health notice", e);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest exists
};

}  // namespace

NoticeSink email_notice_sink(Mailer& mailer, std::function<std::string()> recipients) {
  // std::function needs a copyable callable and the worker cannot be copied, so all copies of the
  // sink share it. The last copy to go joins the thread. `mailer` is held by reference and must
  // outlive them.
  auto worker = std::make_shared<NoticeWorker>();
  return [&mailer, recipients = std::move(recipients), worker](const HealthNotice& n) {
    // Asked for at each notice, so a changed list applies to the next one; the job keeps its own
    // copy.
    const std::string to = recipients();
    if (to.empty()) return;
    worker->post([&mailer, to, n] { mailer.mail(to, n.subject, n.body, ""); });
  };
}

NoticeSink apprise_notice_sink(std::function<std::string()> urls) {
  auto worker = std::make_shared<NoticeWorker>();
  return [urls = std::move(urls), worker](const HealthNotice& n) {
    // Split on the calling thread, so an empty list queues nothing.
    std::vector<std::string> list = split_notify_urls(urls());
    if (list.empty()) return;
    worker->post([list = std::move(list), n] {
      const ChannelOutcome outcome = run_apprise(list, n.subject, n.body, "");
      if (!outcome.ok) say(Severity::warning, "health notice not sent: " + outcome.error);
    });
  };
}

StartKind mark_running(const std::string& path, bool restarted_in_place) {
  std::error_code ec;
  // Must be read before the next line creates the file, or each start would look unclean. If the
  // check itself fails, the file counts as absent.
  const bool left_behind = std::filesystem::exists(path, ec);
  std::ofstream(path, std::ios::trunc) << "running\n";
  if (restarted_in_place) return StartKind::watchdog_restart;
  return left_behind ? StartKind::unclean_end : StartKind::clean;
}

// For an orderly exit: with the marker gone, the next mark_running reports a clean start. A file
// already missing is no error.
void clear_running(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::optional<double> free_megabytes(const std::string& path) {
  std::error_code ec;
  const auto space = std::filesystem::space(path, ec);
  if (ec) return std::nullopt;
  // `available` is the space an unprivileged process may use; 524288000 bytes give 500.
  return static_cast<double>(space.available) / (1024.0 * 1024.0);
}

// Fills only the fields a snapshot has. Tone set counts, free space and the outbox are left at
// their defaults for the caller to add.
HealthReadings readings_from(const HealthSnapshot& s) {
  HealthReadings r;
  r.last_block_age = s.last_block_age;
  r.last_loud_block_age = s.last_loud_block_age;
  r.uptime = s.uptime;
  if (s.last_delivery) r.last_delivery_ok = s.last_delivery->success;
  return r;
}

HealthLimits limits_from(const Settings& settings) {
  // Filled by position, so the order must match the fields of HealthLimits.
  return HealthLimits{settings.audio_down_alert_seconds, settings.silence_alert_hours,
                      settings.disk_low_mb};
}

HealthWatch::HealthWatch(HealthMonitor& monitor, std::function<HealthReadings()> read,
                         double interval) {
  // `monitor` is held by reference and must outlive the watch. The first round runs at once, and
  // each round reads the settings anew, so changed limits apply without a restart.
  thread_ = std::thread([this, &monitor, read = std::move(read), interval] {
    for (;;) {
      try {
        monitor.update(read(), limits_from(*current_settings()));
        health_counters().set_conditions(monitor.conditions());
      } catch (const std::exception& e) {
        print_trace("health monitor", e);
      }
      std::unique_lock<std::mutex> hold(mutex_);
      // Returns true only once stop_ is set, so a timeout starts the next round and the destructor
      // need not wait out the interval.
      if (wake_.wait_for(hold, std::chrono::duration<double>(interval), [this] { return stop_; })) {
        return;
      }
    }
  });
}

HealthWatch::~HealthWatch() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Waits for a round in progress, including its calls to the sinks.
  if (thread_.joinable()) thread_.join();
}

std::string banner_json(const HealthBanner& banner,
                        const std::vector<HealthCondition>& conditions) {
  std::string out =
      "{\"state\":\"" + json_escape(banner.state) + "\",\"text\":\"" + json_escape(banner.text) +
      "\",\"since\":" + std::to_string(static_cast<long long>(banner.since)) + ",\"conditions\":[";
  bool first = true;
  for (const HealthCondition& c : conditions) {
    // Only active conditions are listed; with none, the array is empty. `first` puts the comma
    // between the entries written, not between those skipped.
    if (!c.active) continue;
    if (!first) out += ",";
    first = false;
    out += "{\"name\":\"" + json_escape(c.name) + "\",\"detail\":\"" + json_escape(c.detail) +
           "\",\"since\":" + std::to_string(static_cast<long long>(c.since)) + "}";
  }
  return out + "]}";
}

}  // namespace halvane
