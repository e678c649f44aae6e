// The durable outbox: deliveries whose first attempts failed are retried from the journal.
//
// A delivery whose first attempts failed is handed over (hand_over): with a retry window
// (delivery_retry_hours, counted from the delivery's creation) it stays pending and is tried
// again 30 s later, then after 60 s, 120 s and so on, doubling up to 15 minutes; without one
// (0 hours) it is failed at once, as before the outbox existed. A retry that fails once the
// window is over gives up: the delivery is failed and marked as a give-up. Each retry logs one
// line and so does each give-up.
//
// The retries run on the outbox's own thread, never on a page's: the deliveries of the newest
// pages go first. A sender is registered per kind and looks credentials up itself when it
// sends. "sent" is written to the journal before anything else once a sender reports success,
// so a restart after a crash does not send it again. At start the outbox makes every pending
// delivery due: whatever the last run left (retries, or first attempts cut off) is resumed.
// Times in the journal are wall-clock seconds (they outlive the process); a wait on the thread
// is at most 15 minutes, so a step of the wall clock delays a retry by no more than that.
// stop() wakes and joins the thread; it is called by the destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/workers.h"
#include "delivery/journal.h"

namespace halvane {

class Clock;

struct SendOutcome {
  bool ok = false;
  std::string error;
};

using OutboxSender = std::function<SendOutcome(const JournalDelivery&)>;

inline constexpr double kOutboxFirstBackoff = 30;
inline constexpr double kOutboxLongestBackoff = 900;

// The wait after the n-th failed retry (0 for the wait after the first attempts).
double outbox_backoff(int retries_done);

class Outbox {
 public:
  // `retry_hours` is read at every hand-over and retry (defaults to delivery_retry_hours).
  Outbox(Journal& journal, const Clock& clock, std::function<double()> retry_hours = {});
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void register_sender(const std::string& kind, OutboxSender sender);
  bool has_sender(const std::string& kind) const;
  // The time on the outbox's clock: what a delivery's next attempt is compared with.
  double now() const;

  // After the first attempts of `delivery_id` failed (`attempts` made, the last with `error`):
  // pending with its first retry due, or failed when there is no retry window. Returns true
  // when it stays pending. Wakes the thread.
  bool hand_over(int64_t delivery_id, int attempts, const std::string& error);

  // Wakes the thread to look for due deliveries now (a delivery added as pending and due).
  void wake();

  // Starts the thread, making every pending delivery due.
  void start();
  void stop();

  // Tries every pending delivery that is due by the clock; returns how many were tried. The
  // thread calls it; tests call it with a fake clock.
  int run_due();

 private:
  void run();
  void retry(JournalDelivery delivery, const OutboxSender& sender);
  double retry_window_seconds() const;

  Journal& journal_;
  const Clock& clock_;
  std::function<double()> retry_hours_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool woken_ = false;
  std::map<std::string, OutboxSender> senders_;
  bool started_ = false;  // guarded by mutex_
  WorkerSet worker_{"outbox"};
};

}  // namespace halvane
