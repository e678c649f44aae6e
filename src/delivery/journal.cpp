#include "delivery/journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace halvane {
namespace {

// The forward migrations: entry i brings a file of version i to version i + 1.
constexpr const char* kMigrations[] = {
    // 0 -> 1: pages and deliveries.
    "CREATE TABLE pages ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " heard_unix INTEGER NOT NULL,"
    " tone_set TEXT NOT NULL DEFAULT '',"
    " description TEXT NOT NULL DEFAULT '',"
    " frequencies TEXT NOT NULL DEFAULT '',"
    " alert_group TEXT NOT NULL DEFAULT '',"
    " files TEXT NOT NULL DEFAULT '[]',"
    " cut_short INTEGER NOT NULL DEFAULT 0,"
    " test INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE deliveries ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " page_id INTEGER NOT NULL REFERENCES pages(id) ON DELETE CASCADE,"
    " kind TEXT NOT NULL,"
    " recipients TEXT NOT NULL DEFAULT '',"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT NOT NULL DEFAULT '',"
    " state TEXT NOT NULL DEFAULT 'pending',"
    " next_attempt_unix INTEGER NOT NULL DEFAULT 0,"
    " payload TEXT NOT NULL DEFAULT '{}',"
    " created_unix INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX deliveries_page ON deliveries(page_id);"
    "CREATE INDEX pages_heard ON pages(heard_unix);",
    // 1 -> 2: the page's stage (so that a start completes an unfinished page) and the give-up
    // mark. Pages of a version 1 file were all handled by the program that wrote them.
    "ALTER TABLE pages ADD COLUMN stage TEXT NOT NULL DEFAULT 'done';"
    "ALTER TABLE deliveries ADD COLUMN gave_up INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE deliveries ADD COLUMN retries INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX deliveries_state ON deliveries(state);",
};
static_assert(std::size(kMigrations) == kJournalSchemaVersion);

// One prepared statement, finalized on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw JournalError(std::string("journal: cannot prepare a statement: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& bind(int index, const std::string& value) {
    check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  // True while there is a row.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw JournalError(std::string("journal: ") + sqlite3_errmsg(db_));
  }
  void run() {
    while (step()) {
    }
  }
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  double real(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw JournalError(std::string("journal: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw JournalError("journal: " + text);
  }
}

std::string files_json(const std::vector<std::string>& files) {
  return nlohmann::json(files).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> files_from_json(const std::string& text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> files;
  if (!parsed.is_array()) return files;
  for (const auto& item : parsed) {
    if (item.is_string()) files.push_back(item.get<std::string>());
  }
  return files;
}

constexpr const char* kPageColumns =
    "SELECT id, heard_unix, tone_set, description, frequencies, alert_group, files, cut_short, "
    "test, stage FROM pages ";

JournalPage page_from(const Statement& s) {
  JournalPage p;
  p.id = s.integer(0);
  p.heard_unix = s.integer(1);
  p.tone_set = s.text(2);
  p.description = s.text(3);
  p.frequencies = s.text(4);
  p.alert_group = s.text(5);
  p.files = files_from_json(s.text(6));
  p.cut_short = s.integer(7) != 0;
  p.test = s.integer(8) != 0;
  p.stage = s.text(9);
  return p;
}

constexpr const char* kDeliveryColumns =
    "SELECT d.id, d.page_id, d.kind, d.recipients, d.attempts, d.last_error, d.state, "
    "d.next_attempt_unix, d.payload, d.created_unix, d.gave_up, d.retries FROM deliveries d ";

JournalDelivery delivery_from(const Statement& s) {
  JournalDelivery d;
  d.id = s.integer(0);
  d.page_id = s.integer(1);
  d.kind = s.text(2);
  d.recipients = s.text(3);
  d.attempts = static_cast<int>(s.integer(4));
  d.last_error = s.text(5);
  d.state = s.text(6);
  d.next_attempt_unix = s.integer(7);
  d.payload = s.text(8);
  d.created_unix = s.integer(9);
  d.gave_up = s.integer(10) != 0;
  d.retries = static_cast<int>(s.integer(11));
  return d;
}

template <class Row, class Make>
std::vector<Row> rows(Statement& s, Make make) {
  std::vector<Row> out;
  while (s.step()) out.push_back(make(s));
  return out;
}

}  // namespace

void Journal::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Journal::Journal(const std::string& path) {
  // The file is created 0600 before SQLite opens it: pages name stations and addresses.
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw JournalError("journal: cannot open " + path);
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    throw JournalError("journal: cannot open " + path + ": " +
                       (raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
  sqlite3_busy_timeout(raw, 2000);
  exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  migrate();
}

Journal::~Journal() = default;

void Journal::migrate() {
  std::lock_guard<std::mutex> hold(mutex_);
  sqlite3* db = db_.get();
  exec(db, "BEGIN IMMEDIATE");
  try {
    Statement get(db, "PRAGMA user_version");
    get.step();
    const int64_t version = get.integer(0);
    if (version > kJournalSchemaVersion) {
      throw JournalError("journal: the file has schema version " + std::to_string(version) +
                         ", newer than this program's " + std::to_string(kJournalSchemaVersion));
    }
    for (int64_t v = version; v < kJournalSchemaVersion; ++v) exec(db, kMigrations[v]);
    if (version != kJournalSchemaVersion) {
      // PRAGMA takes no bound values; the number is this program's own constant.
      exec(db, ("PRAGMA user_version = " + std::to_string(kJournalSchemaVersion)).c_str());
    }
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

int Journal::schema_version() {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(), "PRAGMA user_version");
  s.step();
  return static_cast<int>(s.integer(0));
}

int64_t Journal::add_page(const JournalPage& page) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(),
              "INSERT INTO pages (heard_unix, tone_set, description, frequencies, alert_group, "
              "files, cut_short, test, stage) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  s.bind(1, page.heard_unix)
      .bind(2, page.tone_set)
      .bind(3, page.description)
      .bind(4, page.frequencies)
      .bind(5, page.alert_group)
      .bind(6, files_json(page.files))
      .bind(7, int64_t{page.cut_short})
      .bind(8, int64_t{page.test})
      .bind(9, page.stage);
  s.run();
  return sqlite3_last_insert_rowid(db_.get());
}

void Journal::set_page_stage(int64_t page_id, const std::string& stage) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(), "UPDATE pages SET stage = ?1 WHERE id = ?2");
  s.bind(1, stage).bind(2, page_id).run();
}

void Journal::set_page_recording(int64_t page_id, const std::vector<std::string>& files,
                                 bool cut_short, const std::string& alert_group) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(),
              "UPDATE pages SET files = ?1, cut_short = ?2, alert_group = ?3 WHERE id = ?4");
  s.bind(1, files_json(files)).bind(2, int64_t{cut_short}).bind(3, alert_group).bind(4, page_id);
  s.run();
}

std::vector<JournalPage> Journal::recent_pages(int limit) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(), (std::string(kPageColumns) + "ORDER BY id DESC LIMIT ?1").c_str());
  s.bind(1, int64_t{limit});
  return rows<JournalPage>(s, page_from);
}

std::vector<JournalPage> Journal::unfinished_pages() {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(),
              (std::string(kPageColumns) + "WHERE stage IN ('recording', 'converting') ORDER BY id")
                  .c_str());
  return rows<JournalPage>(s, page_from);
}

int64_t Journal::add_delivery(const JournalDelivery& d) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(),
              "INSERT INTO deliveries (page_id, kind, recipients, attempts, last_error, state, "
              "next_attempt_unix, payload, created_unix, gave_up) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  s.bind(1, d.page_id)
      .bind(2, d.kind)
      .bind(3, d.recipients)
      .bind(4, int64_t{d.attempts})
      .bind(5, d.last_error)
      .bind(6, d.state)
      .bind(7, d.next_attempt_unix)
      .bind(8, d.payload)
      .bind(9, d.created_unix)
      .bind(10, int64_t{d.gave_up});
  s.run();
  return sqlite3_last_insert_rowid(db_.get());
}

void Journal::mark_sent(int64_t delivery_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(),
              "UPDATE deliveries SET state = 'sent', attempts = attempts + 1, last_error = '' "
              "WHERE id = ?1");
  s.bind(1, delivery_id).run();
}

void Journal::record_attempt(const JournalDelivery& d) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(
      db_.get(),
      "UPDATE deliveries SET attempts = ?1, last_error = ?2, state = ?3, "
      "next_attempt_unix = ?4, gave_up = ?5, retries = ?6 WHERE id = ?7 AND state != 'sent'");
  s.bind(1, int64_t{d.attempts})
      .bind(2, d.last_error)
      .bind(3, d.state)
      .bind(4, d.next_attempt_unix)
      .bind(5, int64_t{d.gave_up})
      .bind(6, int64_t{d.retries})
      .bind(7, d.id);
  s.run();
}

void Journal::make_pending_due(int64_t now_unix) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(),
              "UPDATE deliveries SET next_attempt_unix = ?1 WHERE state = 'pending' AND "
              "next_attempt_unix > ?1");
  s.bind(1, now_unix).run();
}

void Journal::set_state(int64_t delivery_id, const std::string& state,
                        const std::string& last_error) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(), "UPDATE deliveries SET state = ?1, last_error = ?2 WHERE id = ?3");
  s.bind(1, state).bind(2, last_error).bind(3, delivery_id).run();
}

std::vector<JournalDelivery> Journal::deliveries_of(int64_t page_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(),
              (std::string(kDeliveryColumns) + "WHERE d.page_id = ?1 ORDER BY d.id").c_str());
  s.bind(1, page_id);
  return rows<JournalDelivery>(s, delivery_from);
}

std::vector<JournalDelivery> Journal::delivery(int64_t delivery_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(), (std::string(kDeliveryColumns) + "WHERE d.id = ?1").c_str());
  s.bind(1, delivery_id);
  return rows<JournalDelivery>(s, delivery_from);
}

std::vector<JournalDelivery> Journal::pending_deliveries() {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(), (std::string(kDeliveryColumns) +
                          "JOIN pages p ON p.id = d.page_id WHERE d.state = 'pending' "
                          "ORDER BY p.heard_unix DESC, p.id DESC, d.id")
                             .c_str());
  return rows<JournalDelivery>(s, delivery_from);
}

OutboxStats Journal::outbox_stats(int64_t now_unix) {
  std::lock_guard<std::mutex> hold(mutex_);
  OutboxStats stats;
  Statement s(db_.get(),
              "SELECT COUNT(*), MIN(created_unix), "
              "(SELECT COUNT(*) FROM deliveries WHERE gave_up != 0) "
              "FROM deliveries WHERE state = 'pending'");
  if (s.step()) {
    stats.pending = s.integer(0);
    if (stats.pending > 0) {
      stats.oldest_pending_age_s = std::max<double>(0, static_cast<double>(now_unix) - s.real(1));
    }
    stats.give_ups = s.integer(2);
  }
  return stats;
}

int Journal::delete_pages_before(int64_t cutoff_unix) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Pages still pending delivery stay until their deliveries end.
  Statement s(db_.get(),
              "DELETE FROM pages WHERE heard_unix < ?1 AND NOT EXISTS (SELECT 1 FROM "
              "deliveries d WHERE d.page_id = pages.id AND d.state = 'pending')");
  s.bind(1, cutoff_unix).run();
  return sqlite3_changes(db_.get());
}

}  // namespace halvane
