#include "delivery/journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fd_io.h"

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
    // 2 -> 3: tone sequences heard that matched no tone set, with their clips.
    "CREATE TABLE heard ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " heard_time REAL NOT NULL,"
    " tones TEXT NOT NULL DEFAULT '[]',"
    " nearest TEXT NOT NULL DEFAULT '',"
    " why TEXT NOT NULL DEFAULT '',"
    " line TEXT NOT NULL DEFAULT '',"
    " clip TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX heard_time ON heard(heard_time);",
};
// A new migration needs the constant raised with it. migrate() indexes this array up to the
// constant, so a larger constant would read past the end and a smaller one would leave the last
// entry unused.
static_assert(std::size(kMigrations) == kJournalSchemaVersion);

// One prepared statement, finalized on every way out.
class Statement {
 public:
  // SQLite sets the statement to null when preparing fails, so nothing is left to finalize when
  // this throws. It does not need the SQL text afterwards, which lets callers pass the c_str() of
  // a temporary string.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw JournalError(std::string("journal: cannot prepare a statement: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, while the columns read below count from 0. A plain int or bool would
  // be ambiguous between this overload and the double one, which is why callers write
  // int64_t{...}.
  Statement& bind(int index, int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value));
    return *this;
  }
  Statement& bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once. add_page binds the temporary string
    // from files_json, which is gone before the statement runs.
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
  // Steps to the end, since a statement that changes data has finished its work only when SQLite
  // reports it done.
  void run() {
    while (step()) {
    }
  }
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  double real(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string text(int column) const {
    // The pointer belongs to SQLite and lasts until the next step, so the text is copied. Taking
    // the length from column_bytes keeps embedded zero bytes, and SQL NULL becomes an empty
    // string.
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
    // The message is copied before it is freed. SQLite may leave it null, in which case the
    // connection's last error is used and freeing null does nothing.
    std::string text = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw JournalError("journal: " + text);
  }
}

// One column into a field of its type.
void read_column(const Statement& s, int column, int64_t& field) { field = s.integer(column); }
void read_column(const Statement& s, int column, int& field) {
  field = static_cast<int>(s.integer(column));
}
// SQLite has no boolean type; flags are stored as 0 or 1 and a nonzero value reads as true.
void read_column(const Statement& s, int column, bool& field) { field = s.integer(column) != 0; }
void read_column(const Statement& s, int column, double& field) { field = s.real(column); }
void read_column(const Statement& s, int column, std::string& field) { field = s.text(column); }

// A row's columns, in the order of its SELECT, into the fields given.
template <class... Fields>
void read_columns(const Statement& s, Fields&... fields) {
  // The comma fold runs strictly from left to right, so the first field gets column 0, the second
  // column 1 and so on. The order of the arguments must match the SELECT, as nothing checks it.
  int column = 0;
  (read_column(s, column++, fields), ...);
}

// File names may hold bytes that are not valid UTF-8, for which dump would throw by default. The
// replace handler writes the replacement character instead, so the page is still recorded, though
// such a name does not read back unchanged.
std::string files_json(const std::vector<std::string>& files) {
  return nlohmann::json(files).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parsing runs without exceptions: broken text yields a discarded value, which is not an array, so
// the result is an empty list. Array items that are not strings are skipped.
std::vector<std::string> files_from_json(const std::string& text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> files;
  if (!parsed.is_array()) return files;
  for (const auto& item : parsed) {
    if (item.is_string()) files.push_back(item.get<std::string>());
  }
  return files;
}

// The order is tied to page_from, where files is column 6 and stage column 9; a new column has to
// be added in both. The trailing space lets callers append their WHERE or ORDER BY.
constexpr const char* kPageColumns =
    "SELECT id, heard_unix, tone_set, description, frequencies, alert_group, files, cut_short, "
    "test, stage FROM pages ";

JournalPage page_from(const Statement& s) {
  JournalPage p;
  std::string files;
  read_columns(s, p.id, p.heard_unix, p.tone_set, p.description, p.frequencies, p.alert_group,
               files, p.cut_short, p.test, p.stage);
  p.files = files_from_json(files);
  return p;
}

// The alias d keeps the names unambiguous when pending_deliveries joins pages, which has an id of
// its own. The order must match delivery_from.
constexpr const char* kDeliveryColumns =
    "SELECT d.id, d.page_id, d.kind, d.recipients, d.attempts, d.last_error, d.state, "
    "d.next_attempt_unix, d.payload, d.created_unix, d.gave_up, d.retries FROM deliveries d ";

JournalDelivery delivery_from(const Statement& s) {
  JournalDelivery d;
  read_columns(s, d.id, d.page_id, d.kind, d.recipients, d.attempts, d.last_error, d.state,
               d.next_attempt_unix, d.payload, d.created_unix, d.gave_up, d.retries);
  return d;
}

JournalHeard heard_from(const Statement& s) {
  JournalHeard h;
  read_columns(s, h.id, h.time, h.tones, h.nearest, h.why, h.line, h.clip);
  return h;
}

// Takes no lock and opens no transaction, because add_heard and add_heard_all call it with the
// mutex held. The id in the struct is ignored; SQLite assigns one.
void insert_heard(sqlite3* db, const JournalHeard& h) {
  Statement s(db,
              "INSERT INTO heard (heard_time, tones, nearest, why, line, clip) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, h.time).bind(2, h.tones).bind(3, h.nearest).bind(4, h.why).bind(5, h.line);
  s.bind(6, h.clip).run();
}

// Row cannot be deduced from the arguments, so callers name it. No matching row gives an empty
// vector.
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
    const int fd = open_file(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) throw JournalError("journal: cannot open " + path);
    // The mode given at opening counts only for a file created by that call, so one that already
    // exists has its mode set here.
    set_file_mode(fd, 0600);
    ::close(fd);
  }
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_CREATE is left out because the file exists by now; if it vanished in between,
  // opening fails instead of creating one with default permissions.
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite can return a handle even when opening fails. Taking ownership before the check gets it
  // closed when the constructor throws.
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    throw JournalError("journal: cannot open " + path + ": " +
                       (raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
  sqlite3_busy_timeout(raw, 2000);
  // Foreign keys are a setting of the connection, not of the file, and without it deleting a page
  // would leave its deliveries behind. SQLite ignores a change of it inside a transaction, so it
  // has to come before migrate().
  exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  migrate();
}

Journal::~Journal() = default;

void Journal::migrate() {
  std::lock_guard<std::mutex> hold(mutex_);
  sqlite3* db = db_.get();
  // Takes the write lock before the version is read, so two processes starting together cannot
  // both run the same migration.
  exec(db, "BEGIN IMMEDIATE");
  try {
    Statement get(db, "PRAGMA user_version");
    get.step();
    const int64_t version = get.integer(0);
    if (version > kJournalSchemaVersion) {
      throw JournalError("journal: the file has schema version " + std::to_string(version) +
                         ", newer than this program's " + std::to_string(kJournalSchemaVersion));
    }
    // A new file has version 0 and runs all the entries. A version 1 file runs entries 1 and 2 and
    // is then marked 3. Schema changes and version number share the transaction, so a failure
    // leaves the file as it was.
    for (int64_t v = version; v < kJournalSchemaVersion; ++v) exec(db, kMigrations[v]);
    if (version != kJournalSchemaVersion) {
      // PRAGMA takes no bound values; the number is this program's own constant.
      exec(db, ("PRAGMA user_version = " + std::to_string(kJournalSchemaVersion)).c_str());
    }
    exec(db, "COMMIT");
  } catch (...) {
    // Calls SQLite directly and ignores the result, because a throw from exec() here would replace
    // the error being reported.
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
  // The last row id is kept per connection, so it has to be read while the mutex still keeps other
  // threads from inserting.
  return sqlite3_last_insert_rowid(db_.get());
}

// An id that matches no page changes nothing and raises no error.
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

// Orders by id, so the page added last comes first, whatever its heard time.
std::vector<JournalPage> Journal::recent_pages(int limit) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(), (std::string(kPageColumns) + "ORDER BY id DESC LIMIT ?1").c_str());
  s.bind(1, int64_t{limit});
  return rows<JournalPage>(s, page_from);
}

// Returns the oldest page first. Pages migrated from version 1 got the stage 'done' and so never
// appear here.
std::vector<JournalPage> Journal::unfinished_pages() {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(),
              (std::string(kPageColumns) + "WHERE stage IN ('recording', 'converting') ORDER BY id")
                  .c_str());
  return rows<JournalPage>(s, page_from);
}

// The page must already be stored: with foreign keys on, an unknown page_id makes the insert fail
// with a JournalError.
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

// Counts the successful attempt in SQL, so the caller needs no current copy of the row, and clears
// the error of an earlier try.
void Journal::mark_sent(int64_t delivery_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(),
              "UPDATE deliveries SET state = 'sent', attempts = attempts + 1, last_error = '' "
              "WHERE id = ?1");
  s.bind(1, delivery_id).run();
}

// Writes the caller's counts as they are, unlike mark_sent, which adds one. The condition on the
// state keeps a late report of a failed attempt from turning a sent delivery back into a pending
// one.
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

// Pulls waiting retries forward and never pushes one back. With now at 1000, a delivery set for
// 1300 becomes due at 1000, while one set for 900 keeps its time.
void Journal::make_pending_due(int64_t now_unix) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(),
              "UPDATE deliveries SET next_attempt_unix = ?1 WHERE state = 'pending' AND "
              "next_attempt_unix > ?1");
  s.bind(1, now_unix).run();
}

// Unlike record_attempt this has no condition on the present state, so it can also change a
// delivery already sent. The attempt count and the due time stay as they are.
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

// The id is unique, so the vector holds one row, or none when the delivery does not exist.
std::vector<JournalDelivery> Journal::delivery(int64_t delivery_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(), (std::string(kDeliveryColumns) + "WHERE d.id = ?1").c_str());
  s.bind(1, delivery_id);
  return rows<JournalDelivery>(s, delivery_from);
}

// The newest page comes first and, within a page, its deliveries in the order they were added.
// Deliveries whose next attempt lies in the future are included; the due time is not tested here.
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
    // MIN over no rows is NULL and would read as 0, giving an age of decades, so the age is set
    // only when something is pending. An entry created at 940 is 60 s old at 1000; one created at
    // 1010, after the clock was set back, counts as 0.
    if (stats.pending > 0) {
      stats.oldest_pending_age_s = std::max<double>(0, static_cast<double>(now_unix) - s.real(1));
    }
    // The subquery has its own FROM, so it counts given-up deliveries in every state, not just the
    // pending ones.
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
  // Counts the pages alone; SQLite leaves out the deliveries removed with them by the cascade.
  return sqlite3_changes(db_.get());
}

int64_t Journal::add_heard(const JournalHeard& heard) {
  std::lock_guard<std::mutex> hold(mutex_);
  insert_heard(db_.get(), heard);
  return sqlite3_last_insert_rowid(db_.get());
}

void Journal::add_heard_all(const std::vector<JournalHeard>& entries) {
  std::lock_guard<std::mutex> hold(mutex_);
  sqlite3* db = db_.get();
  // One transaction for the whole list means that either all entries are stored or none, and that
  // there is one commit instead of one per entry.
  exec(db, "BEGIN IMMEDIATE");
  try {
    for (const JournalHeard& heard : entries) insert_heard(db, heard);
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Entries with the same time are ordered by id, so the one added later comes first.
std::vector<JournalHeard> Journal::recent_heard(int limit) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement s(db_.get(),
              "SELECT id, heard_time, tones, nearest, why, line, clip FROM heard "
              "ORDER BY heard_time DESC, id DESC LIMIT ?1");
  s.bind(1, int64_t{limit});
  return rows<JournalHeard>(s, heard_from);
}

std::vector<std::string> Journal::delete_heard_before(double cutoff) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> clips;
  {
    // The clip names have to be read before their rows are deleted. They go back to the caller
    // because only the rows are removed here, not the clip files; rows without a clip are deleted
    // without being listed. The inner block finalizes this query before the delete runs.
    Statement s(db_.get(), "SELECT clip FROM heard WHERE heard_time < ?1 AND clip != ''");
    s.bind(1, cutoff);
    while (s.step()) clips.push_back(s.text(0));
  }
  Statement s(db_.get(), "DELETE FROM heard WHERE heard_time < ?1");
  s.bind(1, cutoff).run();
  return clips;
}

}  // namespace halvane
