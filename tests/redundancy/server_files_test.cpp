// The redundancy files on real servers: a redundant set of two instances sharing the tracking
// files on an FTP server (pyftpdlib) or, with ftp_port 22, on OpenSSH's SFTP server. The
// protocol is picked by the HALVANE_REDUNDANCY_PROTOCOL define (one executable each).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/format.h"
#include "redundancy/heartbeat.h"
#include "redundancy/shared_files.h"
#include "redundancy/tracking.h"
#include "redundancy_support.h"
#include "support/capture_stdout.h"
#include "support/scratch_dir.h"
#include "support/text.h"
#include "transfer_fixture.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::RecordingMailer;
using test_support::CapturedStdout;
using test_support::lines_of;
using test_support::read_text;
using test_support::ScratchDir;
using test_support::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs tracking and heartbeat code of two instances, north and south, in one process against a
// real server on this machine. The instances reach the files through the server, while the tests
// read and write the same files directly in the scratch directory it serves. This constant decides
// which server SetUp starts and which port config() gives, and port 22 in turn makes the code
// under test use SFTP. Waiting and, for the heartbeats, the clock are replaced, so no test has to
// sit through the delays it configures.
constexpr bool kSftp = HALVANE_REDUNDANCY_SFTP;

// Only one of the two server pointers is set. The scratch directories are declared before them and
// so are destroyed after them, which means that a server has stopped before its directory goes.
// Keys and known hosts are kept outside the served root.
class ServerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSftp) {
      ssh_ = std::make_unique<test::SshTestServer>(root_.path(), keys_.path() / "host_key");
    } else {
      ftp_ = std::make_unique<test::FtpTestServer>(root_.path());
    }
  }
  // A delay of 0 is used for the primary and 30 for the backup. In the FTP build this needs the
  // server from SetUp, because the port is asked from it.
  RedundancyConfig config(const std::string& alias, long long delay) const {
    RedundancyConfig c;
    c.redundant = true;
    c.file_access = "ftp";
    c.tone_tracking_file = "tones.txt";
    c.HLV_tracking_file = "hlv.txt";
    c.redundant_delay = delay;
    c.redundant_instance_alias = alias;
    c.ftp_server = "127.0.0.1";
    c.ftp_port = kSftp ? 22 : ftp_->port();
    c.ftp_username = test::kTransferUser;
    c.ftp_password = test::kTransferPassword;
    c.redundant_admin_email = "admin@x.com";
    c.redundant_down_alert_time = 300;
    return c;
  }
  std::unique_ptr<SharedFiles> files(const RedundancyConfig& c) const {
    // All connections of a test share one known-hosts file, so a host key stored by the first is
    // found by the later ones.
    return make_server_files(c, known_hosts_);
  }
  TrackingServices services(const RedundancyConfig& c) {
    TrackingServices s;
    // The configuration is captured by value because callers pass a temporary that is gone before
    // the function is called.
    s.files = [this, c] { return files(c); };
    s.now = [] { return now_seconds(); };
    // Returns at once, so the backup's 30 seconds appear in the log but are not spent.
    s.wait = [](double) {};
    s.ignore_after = [](const std::string&) { return -1.0; };
    s.reset_tones = [this](double, const std::string& d) { resets_.push_back(d); };
    return s;
  }

  ScratchDir root_{"redundancy-root"};
  ScratchDir keys_{"redundancy-keys"};
  ScratchDir work_{"redundancy-work"};
  std::string known_hosts_ = (work_.path() / "logfiles" / "known_hosts").string();
  std::unique_ptr<test::FtpTestServer> ftp_;
  std::unique_ptr<test::SshTestServer> ssh_;
  std::vector<std::string> resets_;
};

TEST_F(ServerFilesTest, PrimaryDeliversBackupDropsAndDeliversWhatWasMissed) {
  ToneTracking primary(config("north", 0), services(config("north", 0)));
  ToneTracking backup(config("south", 30), services(config("south", 30)));
  CapturedStdout out;
  primary.startup_clearing();
  // Written between the two clearings, so the backup's own clearing has to remove it; if it
  // stayed, the comparison of the whole file below would fail.
  write_text(root_.path() / "tones.txt", "stale\t1.0\t0\n");
  backup.startup_clearing();
  const double t = 1734273123.4567;
  primary.tracking_line({"Engine 1", t, std::nullopt}, t);
  primary.tracking_line({"Medic 2", t + 3, std::nullopt}, t);
  AlertGroup group{{"Engine 1", t + 0.5, std::nullopt},
                   {"Medic 2", t + 3.5, std::nullopt},
                   {"Rescue 3", t + 4, std::nullopt}};
  AlertGroup notify = group;
  // The primary's lines are 0.5 s older than this alert time, well within the minute that counts
  // as a duplicate. Rescue 3 has no line and so stays in notify.
  backup.backup_check(group, notify, t + 0.5);
  backup.tracking_line(notify[0], t + 0.5);
  const std::string log = out.take();

  EXPECT_EQ(notify, (AlertGroup{group[2]}));
  EXPECT_EQ(resets_, (std::vector<std::string>{"Engine 1", "Medic 2"}));
  // A line gets the time given as second argument, not the entry's own: Medic 2 stands at t
  // although its entry says t + 3. The last field is the writer's delay, 0 for the primary and 30
  // for the backup.
  EXPECT_EQ(read_text(root_.path() / "tones.txt"),
            "Engine 1\t" + format_decimal(t) + "\t0\nMedic 2\t" + format_decimal(t) +
                "\t0\nRescue 3\t" + format_decimal(t + 0.5) + "\t30\n");
  EXPECT_EQ(read_text(root_.path() / "hlv.txt"), "");
  EXPECT_THAT(log, HasSubstr("successfully created hlv.txt on 127.0.0.1\n"));
  // First and last position being equal means a single match: the primary created hlv.txt and the
  // backup found it there.
  EXPECT_EQ(log.find("successfully created"), log.rfind("successfully created"));
  EXPECT_THAT(log, HasSubstr("successfully cleared tones.txt on 127.0.0.1\n"));
  EXPECT_THAT(log, HasSubstr("waiting 30 seconds to check remote tones.txt file on 127.0.0.1"));
  EXPECT_THAT(log, Not(HasSubstr(test::kTransferPassword)));
  if (kSftp) {
    EXPECT_THAT(log, HasSubstr("Connected to new host, caching its hostkey\n"));
    // Several connections were made, but the key was stored once.
    EXPECT_EQ(lines_of(read_text(known_hosts_)).size(), 1u);
  }
}

TEST_F(ServerFilesTest, AnOverlongLineIsLeftOutAndTheRestRead) {
  ToneTracking backup(config("south", 30), services(config("south", 30)));
  // The middle line is 1 MiB long. Medic 2 comes after it, so its being dropped from notify shows
  // that reading went on past the long line.
  write_text(root_.path() / "tones.txt",
             "Engine 1\t1000.0\t0\n" + std::string(1 << 20, 'x') + "\nMedic 2\t1000.0\t0\n");
  AlertGroup group{{"Engine 1", 1000, std::nullopt},
                   {"Medic 2", 1001, std::nullopt},
                   {"Rescue 3", 1002, std::nullopt}};
  AlertGroup notify = group;
  CapturedStdout out;
  backup.backup_check(group, notify, 1000);
  const std::string log = out.take();
  EXPECT_EQ(notify, AlertGroup{group[2]});
  EXPECT_THAT(log, HasSubstr("left out 1 line longer than 4096 bytes in tones.txt\n"));
  EXPECT_THAT(log, Not(HasSubstr("xxxx")));
}

TEST_F(ServerFilesTest, HeartbeatsOfTwoInstancesThroughSeveralChecks) {
  RecordingMailer mailer;
  double now = 1734273000.25;
  // The clock is captured by reference and the configuration by value: later checks see the moved
  // time, each with the settings of its own alias.
  auto check = [&](const std::string& alias) {
    RedundancyConfig c = config(alias, alias == "north" ? 0 : 30);
    HeartbeatServices s{[this, c] { return files(c); }, &mailer, [&now] { return now; }};
    redundant_HLV_check(c, s);
  };
  CapturedStdout out;
  // Creates hlv.txt empty, so the first check finds an empty file and not a missing one.
  ToneTracking(config("north", 0), services(config("north", 0))).startup_clearing();
  check("north");
  check("south");
  for (int i = 0; i < 3; ++i) {
    now += 99;
    check("north");
  }
  // South has been silent for 297 s: no notice yet; 302 s: the notice, once.
  EXPECT_TRUE(mailer.sent().empty());
  // 3 * 99 + 5 = 302 s since south's check-in, just past the 300 s; in whole minutes the notice
  // still says 5.
  now += 5;
  check("north");
  now += 99;
  check("north");
  now += 1;
  check("south");
  const std::string log = out.take();

  const auto sent = mailer.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].subject, "south Halvane down ");
  EXPECT_EQ(sent[0].body, "Halvane instance south has not been heard from for 5 minutes");
  EXPECT_EQ(sent[1].subject, "south Halvane back up ");
  const std::string content = read_text(root_.path() / "hlv.txt");
  // North's line dates from its last check, one second before south's. South's line is fresh and
  // has lost its flag.
  EXPECT_EQ(content,
            "north\t" + format_decimal(now - 1) + "\nsouth\t" + format_decimal(now) + "\n");
  EXPECT_THAT(log, HasSubstr("empty file, adding this entry\n"));
  EXPECT_THAT(log, HasSubstr("notification for south already sent\n"));
  // Replacing the file must not leave a partial copy beside it.
  EXPECT_FALSE(fs::exists(root_.path() / "hlv.txt.part"));
}

TEST_F(ServerFilesTest, AnUnreachableServerFailsFastAndSafe) {
  RedundancyConfig c = config("south", 30);
  // The server is running here; it is the login that is refused.
  c.ftp_password = "wrong";
  ToneTracking backup(c, services(c));
  AlertGroup group{{"Engine 1", 1000, std::nullopt}};
  AlertGroup notify = group;
  CapturedStdout out;
  backup.startup_clearing();
  // Of the three calls only the check may throw. Clearing and writing a line just log their
  // failure, and notify stays complete, so the alert still goes out.
  EXPECT_ANY_THROW(backup.backup_check(group, notify, 1000));
  backup.tracking_line(group[0], 1000);
  const std::string log = out.take();
  EXPECT_EQ(notify, group);
  EXPECT_THAT(log, HasSubstr("could not clear tones.txt or hlv.txt on 127.0.0.1\n"));
  EXPECT_THAT(log, HasSubstr("could not update tones.txt on 127.0.0.1 with Engine 1\n"));
  EXPECT_THAT(log, Not(HasSubstr("wrong")));
  if (kSftp) {
    EXPECT_EQ(read_text(known_hosts_), "");
  }
}

}  // namespace
}  // namespace halvane
