// The notification channels of the pages: each channel (webhook, MQTT, Apprise) with a worker
// thread and a bounded queue of its own, so that a slow or unreachable receiver holds neither
// the page nor the other channels.
//
// post() is called by the alert sequence at each stage of a page; it only builds each
// channel's payload (which holds no secret) and queues it, never waiting on a network. A
// worker sends its payloads in order, each up to `attempts` times with a doubling pause
// (first_pause, 2 x first_pause, ...). A payload whose attempts all failed, or that found its
// channel's queue full, goes to the give_up hook with its kind and last error: that is where a
// durable outbox takes it over for later retries; without the hook a line says it was dropped.
// Each channel's outcome per page is kept for the delivery event's "results" (the last
// kResultPages pages). The destructor stops the workers (a pause ends at once; a send in
// progress finishes within its own time limit) and joins them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delivery/page_event.h"

namespace halvane {

class MqttPublisher;

struct NotifyChannel {
  std::string kind;  // "webhook", "mqtt", "push" (Apprise)
  // The payload for this event, or nullopt when the channel has nothing to send for it (not
  // configured, or not this stage).
  std::function<std::optional<nlohmann::json>(const PageEvent&)> payload_for;
  std::function<ChannelOutcome(const nlohmann::json&)> send;
};

class Notifier {
 public:
  using GiveUp = std::function<void(const std::string& kind, long long journal_page,
                                    const nlohmann::json& payload, const std::string& last_error)>;
  static constexpr std::size_t kQueueLimit = 256;
  static constexpr int kAttempts = 3;  // a channel's own attempts before the give-up
  static constexpr std::size_t kResultPages = 64;

  Notifier(std::vector<NotifyChannel> channels, GiveUp give_up = {}, int attempts = kAttempts,
           double first_pause = 1.0);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues the event on every channel that has something to send for it. For a Delivered
  // event the results of this page's earlier sends are added to event.results.
  void post(PageEvent event);

  // Waits up to `seconds` until every queue is empty and no send is in progress (tests, stop).
  bool idle_within(double seconds);

 private:
  struct Job {
    long long page_id;
    long long journal_page;
    std::string stage;
    nlohmann::json payload;
  };
  struct Worker {
    NotifyChannel channel;
    std::deque<Job> queue;
    bool busy = false;
    std::thread thread;
  };
  void run(Worker& worker);
  void record(long long page_id, const std::string& kind, const std::string& result);
  void give_up(const std::string& kind, long long journal_page, const nlohmann::json& payload,
               const std::string& error);

  GiveUp give_up_;
  int attempts_;
  double first_pause_;
  std::mutex lock_;
  std::condition_variable wake_, idle_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::map<long long, nlohmann::json> results_;  // page id -> {kind: result}
};

// The channels from the current settings: the webhook and Apprise (read at each send), and the
// MQTT publisher when mqtt_url was set at start (nullptr otherwise). tone_urls gives a tone
// set's notify_urls by description.
struct NotifyWiring {
  std::function<std::string(const std::string&)> tone_urls;
  std::function<std::vector<std::string>()> tone_sets;  // for Home Assistant discovery
  std::string instance;
  std::string apprise = "apprise";
};
std::vector<NotifyChannel> notify_channels(const NotifyWiring& wiring,
                                           const std::shared_ptr<MqttPublisher>& mqtt);

// The start-up of the notifications: the MQTT publisher when mqtt_url is set (a bad URL is one
// line and no MQTT), the one line when apprise is missing, and the notifier.
struct Notifications {
  std::shared_ptr<MqttPublisher> mqtt;
  std::unique_ptr<Notifier> notifier;
};
Notifications start_notifications(const NotifyWiring& wiring, Notifier::GiveUp give_up = {});

}  // namespace halvane
