/*
 * Passes page events to the notification channels in the background. start_notifications() makes
 * the MQTT publisher if one is configured, notify_channels() describes each channel as a pair of
 * functions, and the Notifier gives each a thread. An event goes from post() through payload_for
 * into a worker's queue, then in run() through send, and ends in results_ and, if it failed, in
 * give_up(). One mutex guards the queues, the busy marks, results_ and stopping_; it is not held
 * while a payload is built, a send runs or the hook is called.
 */
#include "delivery/notifier.h"

#include <chrono>
#include <filesystem>

#include "base/log.h"
#include "base/trace.h"
#include "delivery/apprise.h"
#include "delivery/mqtt.h"
#include "delivery/webhook.h"
#include "settings/settings.h"

namespace halvane {

// Builds the whole list before the first thread starts, so workers_ no longer changes while they
// run. Each thread keeps a plain pointer to its Worker, valid because the vector holds
// unique_ptrs. An `attempts` below 1 becomes 1, so run() sends each job at least once.
Notifier::Notifier(std::vector<NotifyChannel> channels, GiveUp give_up, int attempts,
                   double first_pause)
    : give_up_(std::move(give_up)),
      attempts_(attempts < 1 ? 1 : attempts),
      first_pause_(first_pause) {
  for (NotifyChannel& channel : channels) {
    auto worker = std::make_unique<Worker>();
    worker->channel = std::move(channel);
    workers_.push_back(std::move(worker));
  }
  for (auto& worker : workers_) {
    Worker* w = worker.get();
    w->thread = std::thread([this, w] { run(*w); });
  }
}

Notifier::~Notifier() {
  {
    // Set under the lock so that a worker that has tested stopping_ but is not yet asleep cannot
    // miss the wake-up.
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void Notifier::post(PageEvent event) {
  if (event.stage == PageStage::Delivered) {
    // Copied in before any payload is built, since event_json() reads the results from the event.
    // A send still queued or under way has no entry yet.
    const std::lock_guard<std::mutex> hold(lock_);
    if (const auto found = results_.find(event.id); found != results_.end()) {
      for (const auto& [key, value] : found->second.items()) event.results[key] = value;
    }
  }
  for (auto& worker : workers_) {
    std::optional<nlohmann::json> payload;
    try {
      // A channel that throws here loses only this event; the loop goes on to the others.
      payload = worker->channel.payload_for(event);
    } catch (const std::exception& e) {
      print_trace(worker->channel.kind + " notification", e);
      continue;
    }
    if (!payload) continue;
    bool full = false;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      full = worker->queue.size() >= kQueueLimit;
      if (!full) {
        worker->queue.push_back(
            Job{event.id, event.journal_page, stage_name(event.stage), *payload});
      }
    }
    if (full) {
      give_up(worker->channel.kind, event.journal_page, *payload, "its queue is full");
    }
  }
  wake_.notify_all();
}

bool Notifier::idle_within(double seconds) {
  std::unique_lock<std::mutex> hold(lock_);
  return idle_.wait_for(hold, std::chrono::duration<double>(seconds), [this] {
    for (const auto& worker : workers_) {
      // run() takes a job and sets busy under one hold of the lock, so a job shows either in the
      // queue or as busy, with no gap between.
      if (worker->busy || !worker->queue.empty()) return false;
    }
    return true;
  });
}

void Notifier::record(long long page_id, const std::string& kind, const std::string& result) {
  const std::lock_guard<std::mutex> hold(lock_);
  // The map is ordered by page id and ids are alert times, so the entry erased below is the oldest
  // page's.
  results_[page_id][kind] = result;
  while (results_.size() > kResultPages) results_.erase(results_.begin());
}

// Runs on a worker's thread or on that of post()'s caller, so the hook can be called from several
// threads at once. A hook that throws counts as none: the payload is logged as dropped.
void Notifier::give_up(const std::string& kind, long long journal_page,
                       const nlohmann::json& payload, const std::string& error) {
  if (give_up_) {
    try {
      give_up_(kind, journal_page, payload, error);
      return;
    } catch (const std::exception& e) {
      print_trace(kind + " notification", e);
    }
  }
  say(Severity::warning, kind + " notification dropped: " + error);
}

void Notifier::run(Worker& worker) {
  const std::string& kind = worker.channel.kind;
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [&] { return stopping_ || !worker.queue.empty(); });
      if (stopping_) return;
      job = std::move(worker.queue.front());
      worker.queue.pop_front();
      worker.busy = true;
    }
    ChannelOutcome outcome;
    double pause = first_pause_;
    // With 3 attempts and a first pause of 1 s: send, 1 s, send, 2 s, send. The last attempt
    // leaves before the log line and the pause; its error goes to give_up().
    for (int attempt = 1; attempt <= attempts_; ++attempt) {
      try {
        outcome = worker.channel.send(job.payload);
      } catch (const std::exception& e) {
        outcome = {false, e.what()};
      }
      if (outcome.ok || attempt == attempts_) break;
      say(Severity::warning, kind + " notification failed (attempt " + std::to_string(attempt) +
                                 " of " + std::to_string(attempts_) + "): " + outcome.error);
      std::unique_lock<std::mutex> hold(lock_);
      // post() signals the same condition variable, but only stopping_ is tested, so a new event
      // does not shorten the pause. On a stop the last failure stands and is recorded and given up
      // below.
      if (wake_.wait_for(hold, std::chrono::duration<double>(pause),
                         [this] { return stopping_; })) {
        break;
      }
      pause *= 2;
    }
    record(job.page_id, kind + "_" + job.stage, outcome.ok ? "sent" : "failed");
    if (!outcome.ok) give_up(kind, job.journal_page, job.payload, outcome.error);
    {
      // Cleared only after the result is recorded and give_up() has returned, so idle_within()
      // covers those steps too.
      const std::lock_guard<std::mutex> hold(lock_);
      worker.busy = false;
    }
    idle_.notify_all();
  }
}

namespace {

std::string instance_name() {
  const std::string id = current_settings()->instance_id;
  return id.empty() ? "halvane" : id;
}

// Returns false instead of throwing when the path cannot be looked up.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

}  // namespace

std::vector<NotifyChannel> notify_channels(const NotifyWiring& wiring,
                                           const std::shared_ptr<MqttPublisher>& mqtt) {
  std::vector<NotifyChannel> channels;
  channels.push_back(NotifyChannel{
      "webhook",
      [](const PageEvent& event) -> std::optional<nlohmann::json> {
        if (current_settings()->webhook_url.empty()) return std::nullopt;
        // A missing MP3 does not hold back the webhook's recording event, which goes out with an
        // empty path; the push channel skips the event instead.
        const bool recorded = event.stage == PageStage::Recorded && file_exists(event.mp3_path);
        return webhook_payload(event_json(event, instance_name()), recorded ? event.mp3_path : "");
      },
      [](const nlohmann::json& payload) { return send_webhook(payload); }});

  auto apprise = std::make_shared<AppriseSender>(wiring.tone_urls, wiring.apprise);
  channels.push_back(NotifyChannel{
      "push",
      [apprise, program = wiring.apprise](const PageEvent& event) -> std::optional<nlohmann::json> {
        // Without the program the start-up line has said so; pages say nothing more of it.
        if (!program_found(program)) return std::nullopt;
        if (event.stage == PageStage::Delivered) return std::nullopt;
        if (event.stage == PageStage::Detected && event.backup) return std::nullopt;
        if (event.stage == PageStage::Recorded && !file_exists(event.mp3_path)) return std::nullopt;
        if (apprise->urls_for(event.description).empty()) return std::nullopt;
        return apprise_payload(event.description, page_title(event), event.body,
                               event.stage == PageStage::Recorded ? event.mp3_path : "");
      },
      [apprise](const nlohmann::json& payload) { return apprise->send(payload); }});

  if (mqtt) {
    channels.push_back(
        NotifyChannel{"mqtt",
                      [](const PageEvent& event) -> std::optional<nlohmann::json> {
                        if (event.stage != PageStage::Detected) return std::nullopt;
                        return mqtt_payload(event_json(event, instance_name()));
                      },
                      [mqtt](const nlohmann::json& payload) { return mqtt->send(payload); }});
  }
  return channels;
}

// The publisher comes first because the mqtt channel captures it. If making it throws,
// started.mqtt stays null and the notifier runs with the other channels.
Notifications start_notifications(const NotifyWiring& wiring, Notifier::GiveUp give_up) {
  Notifications started;
  const auto settings = current_settings();
  if (!settings->mqtt_url.empty()) {
    try {
      MqttPublisher::Options options;
      options.url = settings->mqtt_url;
      options.instance = instance_name();
      options.tone_sets = wiring.tone_sets;
      started.mqtt = std::make_shared<MqttPublisher>(std::move(options));
    } catch (const std::exception& e) {
      say(std::string("MQTT not started: ") + e.what());
    }
  }
  if (!program_found(wiring.apprise)) {
    say("APPRISE NOT FOUND - notify_urls are not sent (install the apprise package)");
  }
  started.notifier =
      std::make_unique<Notifier>(notify_channels(wiring, started.mqtt), std::move(give_up));
  return started;
}

}  // namespace halvane
