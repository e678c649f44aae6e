// The heartbeat check on an instance tracking file kept in memory: check-ins, down and
// back-online notices, flags, carried-over lines and the failure lines.
#include "redundancy/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "redundancy_support.h"
#include "support/capture_stdout.h"

namespace halvane {
namespace {

using test::MemoryFiles;
using test::MemoryStore;
using test::RecordingMailer;
using test_support::CapturedStdout;
using ::testing::HasSubstr;
using ::testing::Not;
using Stage = TransferError::Stage;

// Runs redundant_HLV_check against a tracking file in memory and compares the file, the printed
// log and the mails after each check. The file has one line per instance, with alias, tab and time
// of the last check-in, and a further "1" once a down notice has gone out. A check fetches the
// file, renews the line of its own alias, looks at how old the other lines are and writes the
// result back. What one check passes to the next is in that file, so changing the alias between
// checks is enough to play a second instance. Time moves only when a test changes now_.
constexpr double kNow = 1734273000.5;

// The service functions capture the fixture and read store_ and now_ when called, so a test can
// change the clock, the failures or the file between two checks. Each call of files gives a new
// MemoryFiles on the same store.
class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() {
    config_.redundant = true;
    config_.file_access = "ftp";
    config_.ftp_server = "files.example";
    config_.HLV_tracking_file = "hlv.txt";
    config_.redundant_instance_alias = "north";
    config_.redundant_admin_email = "admin@x.com";
    config_.redundant_down_alert_time = 300;
    services_.files = [this] { return std::make_unique<MemoryFiles>(store_); };
    services_.mailer = &mailer_;
    services_.now = [this] { return now_; };
  }
  std::string check() {
    // The capture covers a single check, so the returned log holds nothing from earlier ones.
    CapturedStdout out;
    redundant_HLV_check(config_, services_);
    return out.take();
  }
  // Reading through operator[] creates the file empty when it is absent, so a test that has called
  // this does not run into the missing-file failure.
  std::string& file() { return store_->files["hlv.txt"]; }
  // Writes the north line whatever alias the configuration has at the moment; the test that
  // switches to south relies on that.
  std::string own(double t) { return "north\t" + format_decimal(t) + "\n"; }

  RedundancyConfig config_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  RecordingMailer mailer_;
  HeartbeatServices services_;
  double now_ = kNow;
};

TEST_F(HeartbeatTest, AFileWithoutTheOwnLineGetsIt) {
  const std::string south = "south\t" + format_decimal(kNow - 10) + "\n";
  struct Case {
    std::string before, after;
    bool empty;  // says it found an empty file
  };
  // The own line is appended after the lines that are kept, and a line without a tab disappears.
  // South was heard from 10 s ago, far below the 300 s alert time, so no mail is due.
  const std::vector<Case> cases{
      {"", own(kNow), true},
      {south, south + own(kNow), false},
      {"no tab\n", own(kNow), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    file() = c.before;
    const std::string log = check();
    EXPECT_THAT(log, HasSubstr("checking hlv.txt on files.example at "));
    EXPECT_EQ(log.find("empty file, adding this entry\n") != std::string::npos, c.empty);
    EXPECT_EQ(file(), c.after);
  }
  EXPECT_TRUE(mailer_.sent().empty());
}

TEST_F(HeartbeatTest, DownNoticeOnceAfterTheSilenceThenBackOnline) {
  // The age is exactly 300 s at kNow, and the notice needs more than that.
  const std::string south = "south\t" + format_decimal(kNow - 300) + "\n";
  file() = own(kNow - 99) + south;
  // Exactly the alert time of silence: no notice.
  check();
  EXPECT_TRUE(mailer_.sent().empty());
  EXPECT_EQ(file(), own(kNow) + south);

  // A moment later (and 59 seconds more): the notice with whole minutes, the line flagged.
  now_ = kNow + 59.9;
  std::string log = check();
  ASSERT_EQ(mailer_.sent().size(), 1u);
  EXPECT_EQ(mailer_.sent()[0].to, "admin@x.com");
  EXPECT_EQ(mailer_.sent()[0].subject, "south Halvane down ");
  // 359.9 s of silence is 5.998 minutes, cut to 5 and not rounded to 6.
  EXPECT_EQ(mailer_.sent()[0].body, "Halvane instance south has not been heard from for 5 minutes");
  EXPECT_THAT(log, HasSubstr("Halvane instance south has not been heard from for 5 minutes\n"));
  // The flagged line keeps south's old time. Only south itself renews that time, so the length of
  // the silence is not lost.
  const std::string flagged = "south\t" + format_decimal(kNow - 300) + "\t1\n";
  EXPECT_EQ(file(), own(now_) + flagged);

  // Further checks carry the flagged line over without a second notice or blank lines.
  for (int i = 0; i < 3; ++i) {
    now_ += 99;
    log = check();
    EXPECT_THAT(log, HasSubstr("notification for south already sent\n"));
  }
  EXPECT_EQ(mailer_.sent().size(), 1u);
  EXPECT_EQ(file(), own(now_) + flagged);

  // South comes back: it finds its own line flagged, mails the back-online notice once.
  config_.redundant_instance_alias = "south";
  // One second more keeps the two lines apart: north's last check-in stays at now_ - 1 while south
  // writes now_.
  now_ += 1;
  log = check();
  ASSERT_EQ(mailer_.sent().size(), 2u);
  EXPECT_EQ(mailer_.sent()[1].subject, "south Halvane back up ");
  EXPECT_EQ(mailer_.sent()[1].body, "Halvane instance south is back online.");
  EXPECT_THAT(log, HasSubstr("found a duplicate for south at "));
  EXPECT_EQ(file(), own(now_ - 1) + "south\t" + format_decimal(now_) + "\n");
  // The renewed line has lost its flag, so the next check has nothing to announce.
  check();
  EXPECT_EQ(mailer_.sent().size(), 2u);
}

TEST_F(HeartbeatTest, LinesWithoutATabAreDroppedAndOwnLinesRenewed) {
  // The last line has no line end and still counts. East's third field is "extra" and not "1", so
  // it is no flag, and the line is carried over as it stands.
  file() = "\nno tab\r\nnorth\t5.0\neast\t" + format_decimal(kNow - 10) + "\textra\nnorth\t6.0\t1";
  const std::string log = check();
  // The own line was flagged: a back-online notice, and both own lines become fresh lines.
  EXPECT_EQ(mailer_.sent().size(), 1u);
  EXPECT_EQ(file(), own(kNow) + "east\t" + format_decimal(kNow - 10) + "\textra\n" + own(kNow));
  EXPECT_THAT(log, Not(HasSubstr("notification for east")));
}

TEST_F(HeartbeatTest, FailuresEndTheCheckWithTheirLines) {
  struct Case {
    std::optional<Stage> fetch_fails, replace_fails;
    bool ftp;
    std::string line;
  };
  // The stage of the failure picks the wording, and a failing replace has its own lines, two of
  // them ending in "prior to write". The same Transfer failure without ftp gives a trace instead
  // of a server message.
  const std::vector<Case> cases{
      {Stage::Connect, {}, true, "could not connect to FTP server - exiting redundant check\n"},
      {Stage::Login,
       {},
       true,
       "could not log in to FTP server - possibly bad credentials - exiting redunant check\n"},
      {Stage::Transfer,
       {},
       true,
       "could not retrieve HLV tracking file from FTP server - exiting redunant check\n"},
      {Stage::Transfer, {}, false, "Traceback (redundant_HLV_check)"},
      {{},
       Stage::Connect,
       true,
       "could not connect to FTP server - exiting redundant check prior to write\n"},
      {{},
       Stage::Login,
       true,
       "could not login to FTP server - possibly bad credentials - exiting redundant check "
       "prior to write\n"},
      {{}, Stage::Transfer, true, "could not store HLV tracking file on FTP server\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // South has been silent for 1000 s and the own line is missing, so a check that got through
    // would change the file; finding it unchanged shows that nothing was stored.
    file() = "south\t" + format_decimal(kNow - 1000) + "\n";
    store_->fetch_fails = c.fetch_fails;
    store_->replace_fails = c.replace_fails;
    store_->ftp = c.ftp;
    const std::string before = file();
    EXPECT_THAT(check(), HasSubstr(c.line));
    EXPECT_EQ(file(), before);
  }
  // A line whose time is no number ends the check before anything is written or mailed.
  store_->replace_fails.reset();
  file() = "south\tlater\n";
  // The counters are compared with their values before the check, because the cases with a failing
  // replace have already raised them.
  const int replaces = store_->replaces;
  const size_t mails = mailer_.sent().size();
  EXPECT_THAT(check(), HasSubstr("Traceback (redundant_HLV_check)"));
  EXPECT_EQ(store_->replaces, replaces);
  EXPECT_EQ(mailer_.sent().size(), mails);
}

TEST(HeartbeatTimer, RunsOnlyForServerFilesEveryThirdOfTheAlertTime) {
  RedundancyConfig c;
  c.redundant = true;
  c.file_access = "ftp";
  EXPECT_TRUE(heartbeat_enabled(c));
  // No alert time is set here, so the 99 s follow from the configuration's default. The other
  // heartbeat tests step their clock by the same 99 s.
  EXPECT_DOUBLE_EQ(heartbeat_interval(c), 99.0);
  c.file_access = "local";
  EXPECT_FALSE(heartbeat_enabled(c));
  // Both conditions are tested one at a time: server files with redundancy off must not start the
  // timer either.
  c.file_access = "ftp";
  c.redundant = false;
  EXPECT_FALSE(heartbeat_enabled(c));
}

}  // namespace
}  // namespace halvane
