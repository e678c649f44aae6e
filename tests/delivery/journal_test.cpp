// The page journal on a real SQLite file and the outbox's retries with a fake clock.
#include "delivery/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <vector>

#include "delivery/outbox.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/scratch_dir.h"

namespace halvane {
namespace {

using test_support::eventually;
using test_support::FakeClock;
using test_support::ScratchDir;

// The description also serves as the tone set and the file name, so one string is enough to tell
// pages apart.
JournalPage page_at(int64_t heard, const std::string& description = "Station 1") {
  JournalPage p;
  p.heard_unix = heard;
  p.tone_set = description;
  p.description = description;
  p.frequencies = "853.2, 1011.2";
  p.files = {"./audio/" + description + ".mp3"};
  return p;
}

JournalDelivery email_of(int64_t page, int64_t created, const std::string& kind = "mp3_email") {
  JournalDelivery d;
  d.page_id = page;
  d.kind = kind;
  d.recipients = "crew@example.org";
  d.created_unix = created;
  // Equal to the creation time, so the delivery is due from the start; a test that needs a later
  // time changes it.
  d.next_attempt_unix = created;
  d.payload = R"({"subject":"s"})";
  return d;
}

class JournalTest : public ::testing::Test {
 protected:
  // Declared before path_, which is formed from it. The outbox fixture in turn opens its journal
  // on path_, so the base class has to be complete first.
  ScratchDir dir_{"journal"};
  std::string path_ = dir_.file("halvane.db");
};

TEST_F(JournalTest, NewFileIsPrivateWalAndAtTheCurrentVersion) {
  Journal journal(path_);
  EXPECT_EQ(journal.schema_version(), kJournalSchemaVersion);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the permission bits alone; 0600 lets the owner read and write and gives group
  // and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // WAL mode leaves its side file beside the database once written.
  journal.add_page(page_at(100));
  // Checked while the journal is open, since SQLite normally removes this side file when the last
  // connection closes.
  EXPECT_TRUE(std::filesystem::exists(path_ + "-wal"));
}

TEST_F(JournalTest, PagesAndDeliveriesRoundTripAndSurviveReopening) {
  int64_t page = 0, delivery = 0;
  {
    Journal journal(path_);
    // The quotes and the SQL text must come back unchanged, which would fail if values were pasted
    // into the statement as they are.
    JournalPage p = page_at(100, "Quote's \"page\"; DROP TABLE pages");
    p.files = {"a.mp3", "b \"odd\".amr"};
    p.test = true;
    page = journal.add_page(p);
    delivery = journal.add_delivery(email_of(page, 100));
    // Replaces the file list given at creation, so x.wav alone is read back below, and sets the
    // cut-short mark and the alert group in the same call.
    journal.set_page_recording(page, {"x.wav"}, true, "G1");
    journal.set_page_stage(page, "delivering");
  }
  // The first journal was closed at the end of the block, so what follows comes from the file and
  // not from memory.
  Journal journal(path_);
  const auto pages = journal.recent_pages(10);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].id, page);
  EXPECT_EQ(pages[0].description, "Quote's \"page\"; DROP TABLE pages");
  EXPECT_EQ(pages[0].files, std::vector<std::string>{"x.wav"});
  EXPECT_TRUE(pages[0].cut_short);
  EXPECT_TRUE(pages[0].test);
  EXPECT_EQ(pages[0].alert_group, "G1");
  EXPECT_EQ(pages[0].stage, "delivering");
  const auto deliveries = journal.deliveries_of(page);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].id, delivery);
  EXPECT_EQ(deliveries[0].kind, "mp3_email");
  EXPECT_EQ(deliveries[0].state, "pending");
  EXPECT_EQ(deliveries[0].payload, R"({"subject":"s"})");
}

TEST_F(JournalTest, UnfinishedPagesAreThoseNotYetDelivering) {
  Journal journal(path_);
  // No stage is set here: a page counts as unfinished from the moment it is added.
  const int64_t recording = journal.add_page(page_at(1));
  const int64_t converting = journal.add_page(page_at(2));
  journal.set_page_stage(converting, "converting");
  journal.set_page_stage(journal.add_page(page_at(3)), "delivering");
  journal.set_page_stage(journal.add_page(page_at(4)), "done");
  std::vector<int64_t> ids;
  for (const auto& p : journal.unfinished_pages()) ids.push_back(p.id);
  // Comparing vectors fixes the order as well as the set: the page added first comes first.
  EXPECT_EQ(ids, (std::vector<int64_t>{recording, converting}));
}

TEST_F(JournalTest, OlderFileIsMigratedKeepingItsRows) {
  // A file as the first schema version wrote it, with one page and one pending delivery.
  {
    // Written through SQLite directly, because a Journal would create the file at the current
    // version.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // These tables have no stage, retries or gave_up column, so the values checked for them below
    // have to come from the migration.
    const char* v1 =
        "CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, heard_unix INTEGER NOT NULL,"
        " tone_set TEXT NOT NULL DEFAULT '', description TEXT NOT NULL DEFAULT '',"
        " frequencies TEXT NOT NULL DEFAULT '', alert_group TEXT NOT NULL DEFAULT '',"
        " files TEXT NOT NULL DEFAULT '[]', cut_short INTEGER NOT NULL DEFAULT 0,"
        " test INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE deliveries (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " page_id INTEGER NOT NULL REFERENCES pages(id) ON DELETE CASCADE, kind TEXT NOT NULL,"
        " recipients TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 0,"
        " last_error TEXT NOT NULL DEFAULT '', state TEXT NOT NULL DEFAULT 'pending',"
        " next_attempt_unix INTEGER NOT NULL DEFAULT 0, payload TEXT NOT NULL DEFAULT '{}',"
        " created_unix INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX deliveries_page ON deliveries(page_id);"
        "CREATE INDEX pages_heard ON pages(heard_unix);"
        "INSERT INTO pages (heard_unix, description, files) VALUES (50, 'Old', '[\"o.mp3\"]');"
        "INSERT INTO deliveries (page_id, kind, attempts, created_unix) "
        "VALUES (1, 'amr_email', 3, 50);"
        "PRAGMA user_version = 1;";
    ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the Journal opens the file, so the migration does not meet a second
    // connection.
    sqlite3_close(db);
  }
  Journal journal(path_);
  EXPECT_EQ(journal.schema_version(), kJournalSchemaVersion);
  const auto pages = journal.recent_pages(5);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].description, "Old");
  EXPECT_EQ(pages[0].stage, "done");  // an old file's pages are not completed again
  EXPECT_TRUE(journal.unfinished_pages().empty());
  const auto pending = journal.pending_deliveries();
  ASSERT_EQ(pending.size(), 1u);
  // The old count of attempts is carried over, while retries, which the old table did not have,
  // begins at 0.
  EXPECT_EQ(pending[0].attempts, 3);
  EXPECT_EQ(pending[0].retries, 0);
  EXPECT_FALSE(pending[0].gave_up);
}

TEST_F(JournalTest, HeardEntriesRoundTripOnAMigratedFileAndAgeOut) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // The oldest file there is: version 1 has only its page tables, here none at all.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE pages (id INTEGER PRIMARY KEY, heard_unix INTEGER);"
                           "CREATE TABLE deliveries (id INTEGER PRIMARY KEY, page_id INTEGER,"
                           " state TEXT); PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    Journal journal(path_);
    JournalHeard old;
    // The quarter second would be lost if the time were stored in whole seconds, as the pages'
    // times are.
    old.time = 1000.25;
    old.tones = R"([{"hz":1200.3,"seconds":1.0},{"hz":1530.7,"seconds":3.0}])";
    old.line = "tones heard with no tone set: A 1200.3 Hz 1.0 s, B 1530.7 Hz 3.0 s";
    old.clip = "heard-old.wav";
    // Begins as a copy, so line is the same in both entries; the checks below tell them apart by
    // time, tones and clip.
    JournalHeard recent = old;
    recent.time = 5000.5;
    recent.tones = R"([{"hz":1800.0,"seconds":2.5}])";
    recent.nearest = "Engine 5";
    recent.why = "A tone 0.7 s, needs 1.0 s";
    recent.clip = "";
    journal.add_heard_all({old, recent});
  }
  Journal journal(path_);  // opened again: the rows were written, the migration is not re-run
  EXPECT_EQ(journal.schema_version(), kJournalSchemaVersion);
  auto entries = journal.recent_heard(10);
  ASSERT_EQ(entries.size(), 2u);
  // Newest first: the entry added second, at 5000.5, comes back at index 0.
  EXPECT_DOUBLE_EQ(entries[0].time, 5000.5);
  EXPECT_EQ(entries[0].nearest, "Engine 5");
  EXPECT_EQ(entries[0].why, "A tone 0.7 s, needs 1.0 s");
  EXPECT_EQ(entries[0].clip, "");
  EXPECT_DOUBLE_EQ(entries[1].time, 1000.25);
  EXPECT_EQ(entries[1].tones, R"([{"hz":1200.3,"seconds":1.0},{"hz":1530.7,"seconds":3.0}])");
  EXPECT_EQ(entries[1].clip, "heard-old.wav");
  EXPECT_EQ(journal.recent_heard(1).size(), 1u);

  // Returns the clip names of the entries it deleted. The one at 1000.25 lies before 2000 and
  // goes; the one at 5000.5 stays.
  EXPECT_EQ(journal.delete_heard_before(2000), (std::vector<std::string>{"heard-old.wav"}));
  entries = journal.recent_heard(10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_DOUBLE_EQ(entries[0].time, 5000.5);
}

TEST_F(JournalTest, NewerFileIsRefusedAndLeftAlone) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // user_version is where the schema version is kept, so 99 makes this file look newer than the
    // program.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x); PRAGMA user_version = 99;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // The braces matter: with parentheses the statement would declare a variable named path_ instead
  // of opening the file.
  EXPECT_THROW(Journal{path_}, JournalError);
  // Read through SQLite directly, since a Journal refuses this file. Finding 99 again shows that
  // the refused open did not rewrite the version.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 99);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST_F(JournalTest, StatsCountPendingOldestAndGiveUps) {
  Journal journal(path_);
  const int64_t page = journal.add_page(page_at(1000));
  journal.add_delivery(email_of(page, 1000));
  journal.add_delivery(email_of(page, 1600));
  JournalDelivery sent = email_of(page, 900);
  // add_delivery returns the id, and it is copied back because record_attempt is later given this
  // same struct and needs to know its row.
  sent.id = journal.add_delivery(sent);
  journal.mark_sent(sent.id);
  JournalDelivery given_up = email_of(page, 800);
  given_up.id = journal.add_delivery(given_up);
  given_up.state = "failed";
  // Set as well as the state, because a failed delivery alone is not a give-up: with no retry
  // window it fails with gave_up still false.
  given_up.gave_up = true;
  journal.record_attempt(given_up);

  const OutboxStats stats = journal.outbox_stats(5000);
  EXPECT_EQ(stats.pending, 2);
  // 5000 - 1000 = 4000, from the older of the two pending rows. The rows created at 900 and 800
  // are older still, but one is sent and the other given up, so neither counts.
  EXPECT_DOUBLE_EQ(stats.oldest_pending_age_s, 4000);
  EXPECT_EQ(stats.give_ups, 1);
  // A sent delivery is never turned back by a late attempt's record.
  sent.state = "failed";
  journal.record_attempt(sent);
  EXPECT_EQ(journal.delivery(sent.id).at(0).state, "sent");
}

TEST_F(JournalTest, HousekeepingDeletesOldPagesButNotThoseStillPending) {
  Journal journal(path_);
  const int64_t old_done = journal.add_page(page_at(10));
  JournalDelivery d = email_of(old_done, 10);
  d.id = journal.add_delivery(d);
  journal.mark_sent(d.id);
  const int64_t old_pending = journal.add_page(page_at(20));
  journal.add_delivery(email_of(old_pending, 20));
  const int64_t recent = journal.add_page(page_at(10 + kJournalKeepSeconds));

  // The limit falls between the recent page, heard at 10 plus the keep time, and the two old ones,
  // heard at 10 and 20. One page goes and not two, because the page heard at 20 still has a
  // pending delivery.
  EXPECT_EQ(journal.delete_pages_before(5 + kJournalKeepSeconds), 1);
  std::vector<int64_t> left;
  for (const auto& p : journal.recent_pages(10)) left.push_back(p.id);
  EXPECT_EQ(left, (std::vector<int64_t>{recent, old_pending}));
  EXPECT_TRUE(journal.deliveries_of(old_done).empty());  // went with its page
}

// ---- The outbox ----

class OutboxTest : public JournalTest {
 protected:
  // The body runs after all members are initialised, so the journal is open and page_ keeps the id
  // stored here.
  OutboxTest() { page_ = journal_.add_page(page_at(static_cast<int64_t>(clock_.now()))); }

  // A delivery whose first three attempts failed just now.
  int64_t failed_first_attempts(const std::string& kind = "mp3_email") {
    JournalDelivery d = email_of(page_, static_cast<int64_t>(clock_.now()), kind);
    const int64_t id = journal_.add_delivery(d);
    // Reports three attempts already made. With a retry window the row stays pending, due again
    // after the first back-off; with none it fails at once.
    outbox_.hand_over(id, 3, "connection refused");
    return id;
  }
  // The lookup returns a list, and at(0) throws if the id is unknown, so a missing row fails the
  // test instead of being read past the end.
  JournalDelivery row(int64_t id) { return journal_.delivery(id).at(0); }

  // The order of these members matters: outbox_ is built from the journal, the clock and hours_,
  // so it comes after them and is destroyed before them.
  FakeClock clock_{1'000'000};
  Journal journal_{path_};
  double hours_ = 24;
  // The window is passed as a function, so a test can change hours_ after the outbox has been
  // built.
  Outbox outbox_{journal_, clock_, [this] { return hours_; }};
  int64_t page_ = 0;
};

TEST(OutboxBackoff, DoublesFromThirtySecondsToFifteenMinutes) {
  // The argument counts from 0. A fifth doubling would make 480 into 960, which the cap cuts to
  // 900.
  const std::vector<double> expected{30, 60, 120, 240, 480, 900, 900, 900};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(outbox_backoff(static_cast<int>(i)), expected[i]) << "after retry " << i;
  }
  // Doubling 1000 times would overflow an integer, so this checks that the cap also holds for very
  // large counts.
  EXPECT_EQ(outbox_backoff(1000), 900);
}

TEST_F(OutboxTest, RetriesFollowTheBackoffUntilTheServerTakesItOnce) {
  int calls = 0;
  bool server_up = false;
  // Senders are registered by kind, and this one serves the rows of kind mp3_email. It reads
  // server_up by reference, so changing the flag below changes the outcome of later tries.
  outbox_.register_sender("mp3_email", [&](const JournalDelivery& d) {
    ++calls;
    EXPECT_EQ(d.recipients, "crew@example.org");
    return server_up ? SendOutcome{true, ""} : SendOutcome{false, "421 try later"};
  });
  const int64_t id = failed_first_attempts();
  EXPECT_EQ(row(id).state, "pending");
  EXPECT_EQ(row(id).next_attempt_unix, 1'000'030);

  // Nothing is tried before it is due; each failure moves the next try by the doubled wait.
  const std::vector<int64_t> waits{30, 60, 120, 240, 480, 900, 900};
  int64_t due = 1'000'000;
  // Stops one short because each pass also looks at the wait that follows, so seven waits give six
  // retries. The first three fall at 1'000'030, 1'000'090 and 1'000'210.
  for (size_t i = 0; i + 1 < waits.size(); ++i) {
    due += waits[i];
    // One second early nothing may go out; at the due second itself one delivery does, so the
    // limit is inclusive.
    clock_.set(static_cast<double>(due) - 1);
    EXPECT_EQ(outbox_.run_due(), 0);
    clock_.set(static_cast<double>(due));
    EXPECT_EQ(outbox_.run_due(), 1);
    EXPECT_EQ(row(id).next_attempt_unix, due + waits[i + 1]) << "retry " << i + 1;
    EXPECT_EQ(row(id).last_error, "421 try later");
  }
  // attempts counts both the three first attempts handed over and the six retries made here.
  EXPECT_EQ(row(id).attempts, 3 + 6);

  server_up = true;
  clock_.set(static_cast<double>(row(id).next_attempt_unix));
  EXPECT_EQ(outbox_.run_due(), 1);
  EXPECT_EQ(row(id).state, "sent");
  const int before = calls;
  // Far beyond the longest back-off, so a sent row that was picked up again would show in calls.
  clock_.advance(100000);
  EXPECT_EQ(outbox_.run_due(), 0);
  EXPECT_EQ(calls, before);
}

TEST_F(OutboxTest, GivesUpOnceTheWindowIsOverAndCountsIt) {
  hours_ = 1;
  outbox_.register_sender("mp3_email", [](const JournalDelivery&) {
    return SendOutcome{false, "down"};
  });
  const int64_t id = failed_first_attempts();
  int retries = 0;
  // The bound of 100 ends the loop even if the outbox never gave up.
  while (row(id).state == "pending" && retries < 100) {
    clock_.set(static_cast<double>(row(id).next_attempt_unix));
    retries += outbox_.run_due();
  }
  // 30+60+120+240+480+900+900 = 2730 s; a further 900 s wait would pass the hour.
  EXPECT_EQ(retries, 7);
  EXPECT_EQ(row(id).state, "failed");
  EXPECT_TRUE(row(id).gave_up);
  // The last retry falls at 1'002'730. The next would fall at 1'003'630, after the window ends at
  // 1'003'600, so the outbox gives up without waiting for it.
  EXPECT_LE(clock_.now(), 1'000'000 + 3600);
  EXPECT_EQ(journal_.outbox_stats(static_cast<int64_t>(clock_.now())).give_ups, 1);
  EXPECT_EQ(journal_.outbox_stats(static_cast<int64_t>(clock_.now())).pending, 0);
}

TEST_F(OutboxTest, NoRetryWindowFailsAtOnceAsBefore) {
  hours_ = 0;
  const int64_t id = failed_first_attempts();
  EXPECT_EQ(row(id).state, "failed");
  // The hand-over itself ends this delivery, with no retry made, so it is not marked as given up.
  EXPECT_FALSE(row(id).gave_up);
  EXPECT_EQ(row(id).attempts, 3);
}

TEST_F(OutboxTest, NewestPagesGoFirst) {
  std::vector<int64_t> order;
  outbox_.register_sender("text_email", [&](const JournalDelivery& d) {
    order.push_back(d.page_id);
    return SendOutcome{true, ""};
  });
  const int64_t older = page_;
  failed_first_attempts("text_email");
  clock_.advance(5);
  // The helper attaches its deliveries to page_, so changing it puts the second delivery on the
  // newer page.
  page_ = journal_.add_page(page_at(static_cast<int64_t>(clock_.now())));
  failed_first_attempts("text_email");
  // Takes both rows past their 30 s back-off, so one run sends both. The older one fell due 5 s
  // earlier, so sending by due time would give the opposite order.
  clock_.advance(60);
  EXPECT_EQ(outbox_.run_due(), 2);
  EXPECT_EQ(order, (std::vector<int64_t>{page_, older}));
}

TEST_F(OutboxTest, ThreadResumesWhatALastRunLeftAndSendsItOnce) {
  // A delivery left pending by a run that ended during its first attempts (never handed over,
  // due an hour from now) and one that was already sent.
  JournalDelivery cut_off = email_of(page_, static_cast<int64_t>(clock_.now()));
  // The clock stands still, so this delivery can go out only if start() takes up what was left
  // pending without regard to its due time.
  cut_off.next_attempt_unix += 3600;
  const int64_t pending = journal_.add_delivery(cut_off);
  const int64_t sent = journal_.add_delivery(email_of(page_, static_cast<int64_t>(clock_.now())));
  journal_.mark_sent(sent);

  // The sender runs on the outbox's own thread while the test waits on this one, hence the
  // atomics.
  std::atomic<int> calls{0};
  std::atomic<int64_t> which{0};
  outbox_.register_sender("mp3_email", [&](const JournalDelivery& d) {
    which = d.id;
    ++calls;
    return SendOutcome{true, ""};
  });
  outbox_.start();
  ASSERT_TRUE(eventually([&] { return row(pending).state == "sent"; }));
  // Stopped before counting, so that no later send can change the result.
  outbox_.stop();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(which.load(), pending);
}

TEST_F(OutboxTest, StopWakesTheWaitingThread) {
  outbox_.register_sender("mp3_email", [](const JournalDelivery&) {
    return SendOutcome{false, "down"};
  });
  failed_first_attempts();  // next due in 30 s of the (fake, standing) clock
  outbox_.start();
  outbox_.stop();  // returns without waiting out the back-off
  // There is no value to compare: getting past stop() is the result, since nothing moves the fake
  // clock to the due time.
  SUCCEED();
}

}  // namespace
}  // namespace halvane
