/*
 * Collects running counts from many threads, copies them into a HealthSnapshot and renders that
 * copy as a JSON health document or as Prometheus text. Plain counts live in atomics, while the
 * page map, the latency histogram, the last delivery, the conditions and the outbox source share
 * mutex_. snapshot() reads both groups, turns stored monotonic times into ages and asks the outbox
 * source last, outside the lock. The render functions work on the snapshot alone and take no lock.
 */
#include "base/health.h"

#include <cstdio>

#include "base/clock.h"

namespace halvane {

// clock_ is declared before the two start times, so it is already set when they call it;
// reordering the members would break this.
HealthCounters::HealthCounters(const Clock* clock)
    : clock_(clock != nullptr ? clock : &system_clock()),
      start_time_(clock_->now()),
      start_monotonic_(clock_->monotonic()) {}

void HealthCounters::block_read() {
  blocks_read_.fetch_add(1);
  // Monotonic, so that a change of the wall clock cannot make a block look old or new.
  last_block_.store(clock_->monotonic());
}
void HealthCounters::block_above_squelch() { last_loud_block_.store(clock_->monotonic()); }
void HealthCounters::input_overflows(long count) { overflows_.fetch_add(count); }
void HealthCounters::read_error() { read_errors_.fetch_add(1); }
void HealthCounters::reopen_attempt() { reopen_attempts_.fetch_add(1); }
void HealthCounters::ring_blocks_lost(long long count) { ring_lost_.fetch_add(count); }
void HealthCounters::set_capturing(bool capturing) { capturing_.store(capturing); }
void HealthCounters::email(bool sent) { (sent ? emails_sent_ : emails_failed_).fetch_add(1); }
void HealthCounters::upload() { uploads_.fetch_add(1); }

void HealthCounters::page_detected(const std::string& tone_set) {
  std::lock_guard lock(mutex_);
  // The first page of a tone set creates its entry at zero, so the metrics list only sets that
  // have had a page.
  ++pages_[tone_set];
}

void HealthCounters::delivery(double latency_seconds, bool success) {
  std::lock_guard lock(mutex_);
  // Finds the first bound that is not below the latency, so bounds are inclusive: 5 s lands in
  // slot 0 and 12 s in slot 2 (up to 20). 700 s passes all eight bounds and lands in slot 8, the
  // extra one that buckets_ has for +Inf.
  std::size_t i = 0;
  while (i < kLatencyBuckets.size() && latency_seconds > kLatencyBuckets[i]) ++i;
  ++buckets_[i];
  latency_sum_ += latency_seconds;
  ++latency_count_;
  last_delivery_ = HealthSnapshot::Delivery{clock_->now(), success};
}

// The list is replaced as a whole under the lock, so a snapshot sees either the old set or the new
// one, not a mixture.
void HealthCounters::set_conditions(std::vector<HealthCondition> conditions) {
  std::lock_guard lock(mutex_);
  conditions_ = std::move(conditions);
}

// The atomics are read one by one, so their figures may be moments apart; those under the mutex
// belong together.
HealthSnapshot HealthCounters::snapshot(OutboxFigures outbox_figures) const {
  HealthSnapshot s;
  s.start_time = start_time_;
  s.capturing = capturing_.load();
  // Read before the clock, so a block arriving in between cannot give a negative age, which would
  // pass for no block yet.
  const double last = last_block_.load();
  const double now = clock_->monotonic();
  s.last_block_age = last < 0 ? -1 : now - last;
  const double loud = last_loud_block_.load();
  s.last_loud_block_age = loud < 0 ? -1 : now - loud;
  s.uptime = now - start_monotonic_;
  s.blocks_read = blocks_read_.load();
  s.input_overflows = overflows_.load();
  s.read_errors = read_errors_.load();
  s.reopen_attempts = reopen_attempts_.load();
  s.ring_blocks_lost = ring_lost_.load();
  s.emails_sent = emails_sent_.load();
  s.emails_failed = emails_failed_.load();
  s.uploads = uploads_.load();
  std::unique_lock lock(mutex_);
  s.pages = pages_;
  s.latency_buckets = buckets_;
  s.latency_sum = latency_sum_;
  s.latency_count = latency_count_;
  s.last_delivery = last_delivery_;
  s.conditions = conditions_;
  // The source is copied under the lock but called after the unlock, so a slow query holds up no
  // thread that is counting, and a source that itself uses these counters cannot deadlock.
  const auto outbox = outbox_figures == OutboxFigures::read ? outbox_source_ : nullptr;
  lock.unlock();
  if (outbox) {
    try {
      // If this throws, s.outbox stays empty: render_health then does not count the outbox against
      // the health, and render_metrics leaves its series out.
      s.outbox = outbox();
    } catch (const std::exception&) {
    }
  }
  return s;
}

void HealthCounters::set_outbox_source(std::function<HealthSnapshot::Outbox()> source) {
  std::lock_guard lock(mutex_);
  outbox_source_ = std::move(source);
}

HealthCounters& health_counters() {
  // Built on the first call, which the language makes thread-safe; start time and uptime therefore
  // count from that call.
  static HealthCounters counters;
  return counters;
}

namespace {

std::string number(double value) {
  char text[64];
  // 17 significant digits are enough for a double to read back exactly, at the price of texts such
  // as 0.10000000000000001 for 0.1.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A label value in the text format: backslash, double quote and newline escaped.
std::string label_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The name and help text go out unescaped, so they must hold no newline or backslash; the callers
// pass literals.
void counter(std::string& out, const char* name, const char* help, long long value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n" + name +
         " " + std::to_string(value) + "\n";
}

void gauge(std::string& out, const char* name, const char* help, const std::string& value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + name + " " +
         value + "\n";
}

}  // namespace

HealthDocument render_health(const HealthSnapshot& s) {
  // The age is -1 until the first block, so a program that has read nothing yet is reported
  // unhealthy.
  const bool reading = s.last_block_age >= 0 && s.last_block_age < kHealthyBlockAge;
  const bool outbox_healthy = !s.outbox || s.outbox->oldest_pending_age <= kHealthyPendingAge;
  bool healthy = reading && outbox_healthy;
  // A condition counts only while it is both active and marked unhealthy; the others are still
  // listed in the body.
  for (const HealthCondition& c : s.conditions) healthy = healthy && !(c.active && c.unhealthy);
  // The body's "reading" also needs the stream to be open, but the status does not: with the
  // stream closed 2 s after its last block, the body says false while the status can still be 200.
  std::string body =
      "{\"healthy\":" + std::string(healthy ? "true" : "false") +
      ",\"capture\":{\"reading\":" + (s.capturing && reading ? "true" : "false") +
      ",\"last_block_age_seconds\":" + (s.last_block_age < 0 ? "null" : number(s.last_block_age)) +
      ",\"read_errors\":" + std::to_string(s.read_errors) +
      ",\"reopen_attempts\":" + std::to_string(s.reopen_attempts) + "},\"pages_detected\":";
  long long pages = 0;
  for (const auto& [name, count] : s.pages) pages += count;
  body += std::to_string(pages) + ",\"last_delivery\":";
  if (s.last_delivery) {
    body += "{\"time\":" + number(s.last_delivery->time) +
            ",\"success\":" + (s.last_delivery->success ? "true" : "false") + "}";
  } else {
    body += "null";
  }
  if (s.outbox) {
    body += ",\"outbox\":{\"pending\":" + std::to_string(s.outbox->pending) +
            ",\"oldest_pending_age_seconds\":" + number(s.outbox->oldest_pending_age) +
            ",\"give_ups\":" + std::to_string(s.outbox->give_ups) + "}";
  }
  body += ",\"conditions\":{";
  bool first = true;
  for (const HealthCondition& c : s.conditions) {
    if (!first) body += ",";
    first = false;
    // The names become object keys and nothing here merges duplicates, so the conditions need
    // distinct names.
    body += "\"" + json_escape(c.name) + "\":{\"active\":" + (c.active ? "true" : "false") +
            ",\"unhealthy\":" + (c.unhealthy ? "true" : "false") +
            ",\"since\":" + (c.active ? number(c.since) : std::string("null")) + ",\"detail\":\"" +
            json_escape(c.detail) + "\"}";
  }
  body += "}}";
  return {healthy ? 200 : 503, body};
}

std::string json_escape(const std::string& text) {
  std::string out;
  // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative and send them
  // into the control character branch; this way they pass through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string render_metrics(const HealthSnapshot& s) {
  std::string out;
  counter(out, "halvane_audio_blocks_read_total", "Audio blocks read from the capture stream.",
          s.blocks_read);
  counter(out, "halvane_audio_input_overflows_total", "Audio input overflows (audio lost).",
          s.input_overflows);
  counter(out, "halvane_audio_read_errors_total", "Failed reads of the capture stream.",
          s.read_errors);
  counter(out, "halvane_audio_reopen_attempts_total", "Attempts to reopen the capture stream.",
          s.reopen_attempts);
  counter(out, "halvane_audio_ring_blocks_lost_total",
          "Audio blocks a consumer of the capture ring fell too far behind to read.",
          s.ring_blocks_lost);
  out +=
      "# HELP halvane_pages_detected_total Pages detected, per tone set.\n"
      "# TYPE halvane_pages_detected_total counter\n";
  for (const auto& [name, count] : s.pages) {
    out += "halvane_pages_detected_total{tone_set=\"" + label_value(name) + "\"} " +
           std::to_string(count) + "\n";
  }
  counter(out, "halvane_emails_sent_total", "E-mails sent.", s.emails_sent);
  counter(out, "halvane_emails_failed_total", "E-mails that failed after every attempt.",
          s.emails_failed);
  counter(out, "halvane_uploads_total", "Recording uploads made.", s.uploads);
  // Without outbox figures the three series are absent rather than zero, so a failed query does
  // not look like an empty outbox.
  if (s.outbox) {
    gauge(out, "halvane_outbox_pending", "Messages waiting in the outbox for a retry.",
          number(static_cast<double>(s.outbox->pending)));
    gauge(out, "halvane_outbox_oldest_pending_age_seconds",
          "Seconds the oldest waiting message has waited.", number(s.outbox->oldest_pending_age));
    counter(out, "halvane_outbox_give_ups_total",
            "Messages the outbox gave up on after the retry window.", s.outbox->give_ups);
  }
  const char* h = "halvane_delivery_latency_seconds";
  out += std::string("# HELP ") + h +
         " Seconds from the end of a recording to its last e-mail.\n# TYPE " + h + " histogram\n";
  // The snapshot holds separate counts per bucket, but the text format wants running totals:
  // counts 1, 0, 2 are written as 1, 1, 3.
  long long cumulative = 0;
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    cumulative += s.latency_buckets[i];
    out += std::string(h) + "_bucket{le=\"" + number(kLatencyBuckets[i]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  // The last slot holds what exceeded every bound. The total then equals the _count line, because
  // delivery() raises one bucket and the count under the same lock.
  cumulative += s.latency_buckets.back();
  out += std::string(h) + "_bucket{le=\"+Inf\"} " + std::to_string(cumulative) + "\n";
  out += std::string(h) + "_sum " + number(s.latency_sum) + "\n";
  out += std::string(h) + "_count " + std::to_string(s.latency_count) + "\n";
  out +=
      "# HELP process_start_time_seconds Start time of the process since the epoch.\n"
      "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds " +
      number(s.start_time) + "\n";
  return out;
}

}  // namespace halvane
