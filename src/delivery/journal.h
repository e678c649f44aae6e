// The page journal: one SQLite file (./halvane.db, mode 0600, WAL) that records every page
// heard and every delivery made for it, as things happen.
//
// A page row holds when it was heard, its tone set, description, frequencies, the alert group
// it recorded for, its recording files, whether the recording was cut short, and its stage:
// "recording" (samples are being written), "converting", "delivering" (its deliveries are in
// the journal) and "done". A page left before "delivering" by a stop or a crash is completed at
// the next start. A delivery row holds its kind (text_email, mp3_email, amr_email, upload,
// prealert, audio_alert, command, push, webhook, mqtt), its recipients, attempts, last error,
// state (pending, sent, failed, suppressed), when it is next due and a JSON payload. Neither
// recipients nor payload ever hold a secret: a sender looks credentials up when it sends.
//
// A heard row is a tone sequence that matched no tone set: when it started, its tones (JSON
// [{"hz", "seconds"}, ...]), the nearest tone set and why it did not match, its console line
// and the name of its audio clip ("" when none was kept).
//
// The schema version is PRAGMA user_version; opening a file of an older version runs the
// forward migrations in one transaction, a file of a newer version is refused. Every statement
// is prepared with bound values. One connection behind a mutex: any thread may call any member.
// Failures throw JournalError.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace halvane {

class JournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JournalPage {
  int64_t id = 0;
  int64_t heard_unix = 0;
  std::string tone_set;
  std::string description;
  std::string frequencies;
  std::string alert_group;
  std::vector<std::string> files;
  bool cut_short = false;
  bool test = false;
  std::string stage = "recording";  // recording, converting, delivering, done
};

struct JournalDelivery {
  int64_t id = 0;
  int64_t page_id = 0;
  std::string kind;
  std::string recipients;
  int attempts = 0;
  std::string last_error;
  std::string state = "pending";  // pending, sent, failed, suppressed
  int64_t next_attempt_unix = 0;
  std::string payload = "{}";  // JSON
  int64_t created_unix = 0;
  bool gave_up = false;  // failed after the outbox's retry window
  int retries = 0;       // attempts the outbox made after the first ones
};

struct JournalHeard {
  int64_t id = 0;
  double time = 0;  // seconds since the epoch
  std::string tones = "[]";
  std::string nearest;
  std::string why;
  std::string line;
  std::string clip;
};

struct OutboxStats {
  int64_t pending = 0;
  double oldest_pending_age_s = 0;  // 0 when nothing is pending
  int64_t give_ups = 0;
};

// The schema version this program writes.
inline constexpr int kJournalSchemaVersion = 3;
// Rows older than this go with the recordings.
inline constexpr int64_t kJournalKeepSeconds = 30 * 86400;

class Journal {
 public:
  // Opens (creating) the file and brings its schema up to date. Throws JournalError.
  explicit Journal(const std::string& path = "halvane.db");
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  int schema_version();

  // Returns the new page's id.
  int64_t add_page(const JournalPage& page);
  void set_page_stage(int64_t page_id, const std::string& stage);
  void set_page_recording(int64_t page_id, const std::vector<std::string>& files, bool cut_short,
                          const std::string& alert_group);
  std::vector<JournalPage> recent_pages(int limit);
  // Pages whose stage is recording or converting, oldest first.
  std::vector<JournalPage> unfinished_pages();

  // Returns the new delivery's id (its created_unix is taken from the argument).
  int64_t add_delivery(const JournalDelivery& delivery);
  // A delivery the server accepted: nothing else is written before this.
  void mark_sent(int64_t delivery_id);
  // Records an attempt's outcome: attempts, error, state and when it is next due.
  // A sent delivery stays sent.
  void record_attempt(const JournalDelivery& delivery);
  void set_state(int64_t delivery_id, const std::string& state, const std::string& last_error);
  std::vector<JournalDelivery> deliveries_of(int64_t page_id);
  std::vector<JournalDelivery> delivery(int64_t delivery_id);  // empty or one
  // Pending deliveries, those of the newest pages first, then by id.
  std::vector<JournalDelivery> pending_deliveries();
  // Makes every pending delivery due by `now_unix` (a start resumes what the last run left).
  void make_pending_due(int64_t now_unix);

  OutboxStats outbox_stats(int64_t now_unix);

  // Deletes pages (with their deliveries) heard before `cutoff_unix`; returns how many pages.
  int delete_pages_before(int64_t cutoff_unix);

  // Returns the new entry's id.
  int64_t add_heard(const JournalHeard& heard);
  // All of them or none (one transaction).
  void add_heard_all(const std::vector<JournalHeard>& entries);
  // The newest `limit` at most, newest first.
  std::vector<JournalHeard> recent_heard(int limit);
  // Deletes the entries heard before `cutoff`; returns the clips they named.
  std::vector<std::string> delete_heard_before(double cutoff);

 private:
  void migrate();
  std::mutex mutex_;
  struct Close {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace halvane
