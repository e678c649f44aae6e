// The program's running counters, read by /health and /metrics.
//
// One process-wide HealthCounters (health_counters()) is bumped from wherever the event
// happens: capture counts blocks, overflows, read errors and reopen attempts and says whether
// the stream is reading, the block ring counts blocks its slow consumers lost; the alert sequence
// counts pages per tone set, uploads and the delivery latency (end of recording to the last audio
// e-mail) with the last delivery's time and outcome; the mailer counts e-mails sent and failed.
// Plain counters are atomics; the map of pages per tone set, the latency histogram and the last
// delivery sit behind a mutex. Any thread may bump or read.
//
// The main loop also says when a block was above the squelch (block_above_squelch), and the
// health monitor publishes its named conditions (set_conditions) so that /health reports them.
//
// The two documents are pure functions of a snapshot: render_health (JSON, status 200 while
// the last block is younger than 5 s, no unhealthy condition is active and no message has waited
// over an hour, else 503) and render_metrics (Prometheus text format). Neither carries anything
// from the settings, so no secret can reach them. The outbox's figures (pending messages, the
// oldest one's age, give-ups) come from a source set at start-up (the page journal).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvane {

class Clock;

// Upper bounds (seconds) of the delivery latency histogram's buckets; +Inf follows.
inline constexpr std::array<double, 8> kLatencyBuckets{5, 10, 20, 30, 60, 120, 300, 600};

// One named condition of the health monitor: whether it holds, since when (wall clock, 0 when
// it does not hold) and a short text. An unhealthy one makes /health 503 while it holds.
struct HealthCondition {
  std::string name;
  bool active = false;
  bool unhealthy = false;
  double since = 0;
  std::string detail;
};

struct HealthSnapshot {
  double start_time = 0;            // wall clock, seconds since the epoch
  bool capturing = false;           // the capture stream is open
  double last_block_age = -1;       // seconds since the last block was read; -1 when none yet
  double last_loud_block_age = -1;  // seconds since the last block above the squelch; -1 none
  double uptime = 0;                // seconds since the counters were made (monotonic)
  long long blocks_read = 0;
  long long input_overflows = 0;
  long long read_errors = 0;
  long long reopen_attempts = 0;
  long long ring_blocks_lost = 0;  // blocks a slow consumer of the block ring skipped
  long long emails_sent = 0;
  long long emails_failed = 0;
  long long uploads = 0;
  std::map<std::string, long long> pages;                               // per tone set
  std::array<long long, kLatencyBuckets.size() + 1> latency_buckets{};  // not cumulative
  double latency_sum = 0;
  long long latency_count = 0;
  struct Delivery {
    double time = 0;  // wall clock
    bool success = false;
  };
  std::optional<Delivery> last_delivery;
  struct Outbox {
    long long pending = 0;
    double oldest_pending_age = 0;  // seconds; 0 when nothing is pending
    long long give_ups = 0;
  };
  std::optional<Outbox> outbox;  // without a journal: none
  std::vector<HealthCondition> conditions;
};

class HealthCounters {
 public:
  // `clock` defaults to the system clock; it must outlive the counters.
  explicit HealthCounters(const Clock* clock = nullptr);

  void block_read();
  void block_above_squelch();
  void input_overflows(long count);
  void read_error();
  void reopen_attempt();
  void ring_blocks_lost(long long count);
  void set_capturing(bool capturing);
  void page_detected(const std::string& tone_set);
  void email(bool sent);
  void upload();
  // A finished delivery: seconds from the end of the recording to the last e-mail.
  void delivery(double latency_seconds, bool success);
  // The health monitor's conditions, replacing those published before.
  void set_conditions(std::vector<HealthCondition> conditions);

  // Where the outbox's figures come from (called by snapshot(); it may throw, then they are
  // left out).
  void set_outbox_source(std::function<HealthSnapshot::Outbox()> source);

  // Whether snapshot() asks the outbox's source (a query of the journal) for its figures.
  enum class OutboxFigures { read, skip };
  HealthSnapshot snapshot(OutboxFigures outbox = OutboxFigures::read) const;

 private:
  const Clock* clock_;
  double start_time_;
  double start_monotonic_;
  std::atomic<bool> capturing_{false};
  std::atomic<double> last_block_{-1};       // monotonic
  std::atomic<double> last_loud_block_{-1};  // monotonic
  std::atomic<long long> blocks_read_{0}, overflows_{0}, read_errors_{0}, reopen_attempts_{0},
      emails_sent_{0}, emails_failed_{0}, uploads_{0}, ring_lost_{0};
  mutable std::mutex mutex_;
  std::map<std::string, long long> pages_;
  std::array<long long, kLatencyBuckets.size() + 1> buckets_{};
  double latency_sum_ = 0;
  long long latency_count_ = 0;
  std::optional<HealthSnapshot::Delivery> last_delivery_;
  std::function<HealthSnapshot::Outbox()> outbox_source_;
  std::vector<HealthCondition> conditions_;
};

// The process's counters.
HealthCounters& health_counters();

// A block older than this makes the health 503.
inline constexpr double kHealthyBlockAge = 5.0;
// A message pending longer than this makes the health 503.
inline constexpr double kHealthyPendingAge = 3600.0;

struct HealthDocument {
  int status = 200;
  std::string body;  // JSON
};

HealthDocument render_health(const HealthSnapshot& snapshot);
// The content of a JSON string for `text`: quotes, backslashes and control characters escaped.
std::string json_escape(const std::string& text);
std::string render_metrics(const HealthSnapshot& snapshot);

}  // namespace halvane
