/*
 * Keeps failed deliveries going from the journal, which holds all their state: the thread has no
 * list of its own and reads the pending rows anew on each pass. hand_over() writes a row and wakes
 * run(), which calls run_due() and then sleeps until the earliest next attempt; retry() sends one
 * row and writes back what came of it. mutex_ guards the senders and the flags, and is released
 * before a sender or the journal is called.
 */
#include "delivery/outbox.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"
#include "base/workers.h"
#include "settings/settings.h"

namespace halvane {
namespace {

// Rounds down, so a retry can fall due up to a second early but not late: 1030.9 becomes 1030.
int64_t whole_seconds(double t) { return static_cast<int64_t>(std::floor(t)); }

std::string describe(const JournalDelivery& d) {
  return d.kind + " of page " + std::to_string(d.page_id) +
         (d.recipients.empty() ? std::string() : " to " + d.recipients);
}

}  // namespace

// Retry 4 gives 30 x 16 = 480 s; retry 5 would give 960 s and is cut to 900. The test for 10 keeps
// the exponent small and changes no result.
double outbox_backoff(int retries_done) {
  if (retries_done <= 0) return kOutboxFirstBackoff;
  if (retries_done >= 10) return kOutboxLongestBackoff;
  return std::min(kOutboxLongestBackoff, kOutboxFirstBackoff * std::ldexp(1.0, retries_done));
}

Outbox::Outbox(Journal& journal, const Clock& clock, std::function<double()> retry_hours)
    : journal_(journal), clock_(clock), retry_hours_(std::move(retry_hours)) {
  if (!retry_hours_) {
    retry_hours_ = [] { return current_settings()->delivery_retry_hours; };
  }
}

Outbox::~Outbox() { stop(); }

void Outbox::register_sender(const std::string& kind, OutboxSender sender) {
  std::lock_guard<std::mutex> hold(mutex_);
  senders_[kind] = std::move(sender);
}

bool Outbox::has_sender(const std::string& kind) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return senders_.count(kind) != 0;
}

// A setting that throws, is not finite or is not above 0 gives 0, which means no retries; 2 hours
// give 7200.
double Outbox::retry_window_seconds() const {
  double hours = 0;
  try {
    hours = retry_hours_();
  } catch (const std::exception& e) {
    print_trace("delivery_retry_hours", e);
  }
  return std::isfinite(hours) && hours > 0 ? hours * 3600 : 0;
}

bool Outbox::hand_over(int64_t delivery_id, int attempts, const std::string& error) {
  std::vector<JournalDelivery> found = journal_.delivery(delivery_id);
  if (found.empty()) return false;
  JournalDelivery d = found.front();
  d.attempts = attempts;
  d.last_error = error;
  if (retry_window_seconds() <= 0) {
    d.state = "failed";
    journal_.record_attempt(d);
    return false;
  }
  d.state = "pending";
  d.next_attempt_unix = whole_seconds(clock_.now() + outbox_backoff(0));
  // Written before the wake-up, so that the woken thread finds the row when it reads the journal.
  journal_.record_attempt(d);
  say(Severity::warning, describe(d) + " not delivered - kept in the outbox, next try in " +
                             format_decimal(outbox_backoff(0)) + " s");
  {
    std::lock_guard<std::mutex> hold(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
  return true;
}

void Outbox::start() {
  // Done before the thread starts, so its first pass already finds the leftover rows due.
  journal_.make_pending_due(whole_seconds(clock_.now()));
  std::lock_guard<std::mutex> hold(mutex_);
  if (started_ || stop_) return;  // a stop before the start keeps it stopped
  worker_.start("outbox", [this] { run(); });
  started_ = true;
}

void Outbox::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Waits for a delivery under way however long it takes (its own time-outs bound it); a stop
  // from the outbox's own thread is not waited for.
  worker_.join(kForever);
}

double Outbox::now() const { return clock_.now(); }

void Outbox::wake() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

void Outbox::run() {
  for (;;) {
    try {
      run_due();
    } catch (const std::exception& e) {
      print_trace("outbox", e);
    }
    // The wait ends at the next due retry, a hand-over, a stop, or after the longest back-off.
    double wait = kOutboxLongestBackoff;
    try {
      const double now = clock_.now();
      for (const JournalDelivery& d : journal_.pending_deliveries()) {
        wait = std::min(wait, std::max(0.0, static_cast<double>(d.next_attempt_unix) - now));
      }
    } catch (const std::exception& e) {
      print_trace("outbox", e);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // woken_ keeps a wake-up that came while run_due() was busy, when nothing was waiting on
    // wake_. The floor of 0.05 s matters for a row that is due but has no sender yet: its wait is
    // 0, and without the floor the loop would spin.
    wake_.wait_for(lock, std::chrono::duration<double>(std::max(wait, 0.05)),
                   [this] { return stop_ || woken_; });
    woken_ = false;
    if (stop_) return;
  }
}

int Outbox::run_due() {
  int tried = 0;
  for (JournalDelivery& d : journal_.pending_deliveries()) {
    OutboxSender sender;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stop_) break;
      auto found = senders_.find(d.kind);
      // Copied so that the send runs without the mutex; register_sender(), hand_over() and stop()
      // need not wait for it.
      if (found != senders_.end()) sender = found->second;
    }
    // Checked per delivery: a retry may take a while, and newer pages' first retries come
    // first on the next pass.
    if (static_cast<double>(d.next_attempt_unix) > clock_.now()) continue;
    if (!sender) continue;  // its sender is registered later in start-up
    retry(std::move(d), sender);
    ++tried;
  }
  return tried;
}

void Outbox::retry(JournalDelivery d, const OutboxSender& sender) {
  SendOutcome outcome;
  try {
    outcome = sender(d);
  } catch (const std::exception& e) {
    outcome = {false, e.what()};
  } catch (...) {
    // run() catches only std::exception, so anything else must be turned into a failed outcome
    // here or it would end the thread.
    outcome = {false, "non-standard exception"};
  }
  if (outcome.ok) {
    journal_.mark_sent(d.id);
    say("outbox: " + describe(d) + " sent on retry " + std::to_string(d.retries + 1));
    return;
  }
  // attempts includes those made before the hand-over, retries only the outbox's own: handed over
  // with 3, the first failed retry makes them 4 and 1.
  d.attempts += 1;
  d.retries += 1;
  d.last_error = outcome.error;
  const double now = clock_.now();
  const double wait = outbox_backoff(d.retries);
  const double window_end = static_cast<double>(d.created_unix) + retry_window_seconds();
  // Gives up as soon as the next try would fall outside the window, not only once it has passed.
  // With a 3600 s window and a 900 s wait, a failure 2700 s after creation is still kept, one at
  // 3000 s is not.
  if (now + wait > window_end) {
    d.state = "failed";
    d.gave_up = true;
    journal_.record_attempt(d);
    say(Severity::error, "outbox: giving up " + describe(d) + " after " +
                             std::to_string(d.attempts) + " attempts: " + outcome.error);
    return;
  }
  d.next_attempt_unix = whole_seconds(now + wait);
  journal_.record_attempt(d);
  say(Severity::warning, "outbox: " + describe(d) + " failed on retry " +
                             std::to_string(d.retries) + ": " + outcome.error + " - next try in " +
                             format_decimal(wait) + " s");
}

}  // namespace halvane
