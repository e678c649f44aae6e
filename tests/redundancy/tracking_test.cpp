// redundant.cfg, the start-up clearing, the backup duplicate check and tracking lines, on local
// files and on shared files kept in memory.
#include "redundancy/tracking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "backup_check_fixture.h"
#include "base/format.h"
#include "redundancy/config.h"
#include "redundancy/shared_files.h"
#include "redundancy_support.h"
#include "support/capture_stdout.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::BackupCheckTest;
using test::kT;
using test::MemoryFiles;
using test::MemoryStore;
using test_support::CapturedStdout;
using test_support::eventually;
using test_support::read_text;
using test_support::ScratchDir;
using test_support::write_text;
using ::testing::HasSubstr;
using ::testing::Lt;
using ::testing::Not;

// Tests the backup side of a redundant pair, from reading redundant.cfg to the lines left in the
// tracking file. Such a line holds a description, a time and the writer's delay, separated by
// tabs. The backup check waits, fetches the lines, takes entries with a matching line out of
// notify and resets their tones; when it throws, notify holds what is still to be delivered. In
// the BackupCheckTest cases tracking() builds a new ToneTracking from the fixture's config_ and
// services_, so changes made between calls take effect. The last parts cover the limits on line
// length and on time, which keep a bad file or share from stopping the check.
TEST(RedundantCfg, KeysDefaultsAndMissingKeys) {
  ScratchDir dir("redundant-cfg");
  const std::string path = dir.file("redundant.cfg");
  struct Case {
    const char* text;
    bool redundant;
    long long delay;
    const char* alias;
    long long port;
    const char* trace;  // substring of the printed trace, or ""
  };
  // What ftp access needs beyond the three keys used for local files. The last table row leaves
  // these out, and the section written after the loop has them.
  const char* ftp_keys =
      "ftp_server = 127.0.0.1\nftp_username = u\nftp_password = p\n"
      "HLV_tracking_file = hlv.txt\nredundant_admin_email = a@x.com\n";
  // The section name does not matter, and only the first section counts: the bad file_access in
  // [two] does no harm. Without an alias the delay makes one up, such as "HLV delay of 45
  // seconds". A missing required key turns redundancy off and is named in the trace, but values
  // read before it stay, which is why the last row still has a delay of 30. Text that is no INI
  // file turns redundancy off without printing anything, unlike an empty file.
  const std::vector<Case> cases{
      {"[any]\nfile_access = local\ntone_tracking_file = t.txt\nredundant_delay = 45\n", true, 45,
       "HLV delay of 45 seconds", 21, ""},
      {"[one]\nfile_access = local\ntone_tracking_file = t.txt\nredundant_delay = 0\n"
       "redundant_instance_alias = north\n[two]\nfile_access = bad\n",
       true, 0, "north", 21, ""},
      {"[s]\nfile_access = local\ntone_tracking_file = t.txt\n", false, 0, "", 21,
       "'redundant_delay'"},
      {"not an ini file at all\n", false, 0, "", 21, ""},
      {"", false, 0, "", 21, "no section"},
      {"[s]\nfile_access = ftp\ntone_tracking_file = t.txt\nredundant_delay = 30\n", false, 0,
       "HLV delay of 30 seconds", 21, "'ftp_server'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(path, c.text);
    CapturedStdout out;
    RedundancyConfig config = read_redundant_cfg(path);
    const std::string log = out.take();
    EXPECT_EQ(config.redundant, c.redundant);
    EXPECT_EQ(config.redundant_delay, c.delay);
    EXPECT_EQ(config.redundant_instance_alias, c.alias);
    EXPECT_EQ(config.ftp_port, c.port);
    if (*c.trace != '\0') {
      EXPECT_THAT(log, HasSubstr(c.trace));
    } else {
      EXPECT_EQ(log, "");
    }
  }
  write_text(path, std::string("[s]\nfile_access = ftp\ntone_tracking_file = t.txt\n"
                               "redundant_delay = 30\nredundant_down_alert_time = 90.5\n") +
                       ftp_keys + "ftp_port = 22\n");
  // With the server keys present the same kind of section is accepted. The alert time may have a
  // fraction, and port 22 replaces the default of 21.
  RedundancyConfig ftp = read_redundant_cfg(path);
  EXPECT_TRUE(ftp.redundant);
  EXPECT_TRUE(ftp.sftp());
  EXPECT_EQ(ftp.HLV_tracking_file, "hlv.txt");
  EXPECT_EQ(ftp.redundant_down_alert_time, 90.5);
  // A missing file simply means no redundancy; it is not an error for the caller.
  EXPECT_FALSE(read_redundant_cfg(dir.file("missing.cfg")).redundant);
}

TEST(RedundantCfg, FtpPortPicksTheProtocol) {
  // Just port 22 means SFTP. Even 990, the usual port for FTP over TLS, does not.
  for (long long port : {21LL, 2121LL, 990LL}) {
    RedundancyConfig c;
    c.ftp_port = port;
    EXPECT_FALSE(c.sftp()) << port;
  }
  RedundancyConfig c;
  c.ftp_port = 22;
  EXPECT_TRUE(c.sftp());
}

TEST_F(BackupCheckTest, DropsEntriesWithALineWithinSixtySeconds) {
  struct Case {
    std::string file;
    double alert_time;
    std::vector<std::string> group;
    std::vector<std::string> delivered;
  };
  const std::vector<std::string> one{"Engine 1"};
  const std::vector<std::string> three{"Engine 1", "Medic 2", "Rescue 3"};
  // A line counts when it is less than 60 s away from the alert time in either direction: 1059.9 -
  // 1000 = 59.9 drops the entry, and exactly 60 keeps it. The description has to match as well, so
  // the line for "Other" changes nothing.
  const std::vector<Case> cases{
      {"Engine 1\t1000.0\t0\n", 1059.9, one, {}},
      {"Engine 1\t1000.0\t0\n", 1060.0, one, {"Engine 1"}},
      {"Engine 1\t1000.0\t0\n", 940.1, one, {}},
      {"Engine 1\t1000.0\t0\n", 940.0, one, {"Engine 1"}},  // a line 60 s after the alert
      {"Engine 1\t1000.0\t0\nMedic 2\t1000.0\t0\n", 1000.0, three, {"Rescue 3"}},
      {"Other\t1000.0\t0\n", 1000.0, three, three},
      {"", 1000.0, three, three},
  };
  // Each case on a local file, then on server files where the instance tracking file sits
  // beside the tone tracking file (its line must not count).
  auto store = std::make_shared<MemoryStore>();
  store->files["hlv.txt"] = "north\t1000.0\n";
  // The local round must come first, because the server round changes config_ and services_ and
  // does not put them back.
  for (const bool server : {false, true}) {
    if (server) {
      config_.file_access = "ftp";
      config_.ftp_server = "files.example";
      config_.tone_tracking_file = "tones.txt";
      config_.HLV_tracking_file = "hlv.txt";
      services_.files = [store] { return std::make_unique<MemoryFiles>(store); };
    }
    for (const Case& c : cases) {
      SCOPED_TRACE((server ? "server " : "local ") + c.file + " @ " + std::to_string(c.alert_time));
      if (server) {
        store->files["tones.txt"] = c.file;
      } else {
        write_text(config_.tone_tracking_file, c.file);
      }
      AlertGroup group;
      for (const std::string& d : c.group) {
        // The size before the push serves as an offset, so the entries get the alert time plus 0,
        // 1 and 2 s. They stay in the minute whichever of them is looked at.
        group.push_back({d, c.alert_time + static_cast<double>(group.size()), std::nullopt});
      }
      AlertGroup notify = group;
      CapturedStdout out;
      tracking().backup_check(group, notify, c.alert_time);
      out.take();
      std::vector<std::string> delivered;
      for (const AlertEntry& e : notify) delivered.push_back(e.description);
      EXPECT_EQ(delivered, c.delivered);
    }
  }
  // Seven cases in two rounds make 14 waits: each check waits once for the configured 30 s, even
  // when the file turns out to be empty.
  EXPECT_EQ(waits_, std::vector<double>(2 * cases.size(), 30.0));
}

TEST_F(BackupCheckTest, ResetDelayAndItsLines) {
  ignore_after_ = 120;
  // Medic 2 is the second entry, 10 s after the first, so the expected reset delay shows that its
  // place in the group is taken into account.
  write_text(config_.tone_tracking_file, "Medic 2\t1000.5\t0\n");
  AlertGroup group{{"Engine 1", 1000, std::nullopt}, {"Medic 2", 1010, std::nullopt}};
  AlertGroup notify = group;
  CapturedStdout out;
  tracking().backup_check(group, notify, 1000);
  const std::string log = out.take();
  // ignoreAfter 120 - delay 30 + 10 s after the group's first entry.
  EXPECT_EQ(resets_, std::vector<std::string>{"Medic 2@100.000000"});
  // Entries are printed as lists, and one without its optional third value shows 0 there.
  EXPECT_THAT(log, HasSubstr("waiting 30 seconds to check local " + config_.tone_tracking_file +
                             " file for [['Engine 1', 1000.0, 0], ['Medic 2', 1010.0, 0]]\n"));
  EXPECT_THAT(log, HasSubstr("WAITING " + format_decimal(kT + 100) + "\n"));
  EXPECT_THAT(log, HasSubstr("checking " + config_.tone_tracking_file + " for [['Engine 1'"));
  // The time printed is that of the line in the file, not that of the alert.
  EXPECT_THAT(log, HasSubstr("found a duplicate for Medic 2 at 1000.5\n"));

  // ignoreAfter at its default of -1: the delay is 0, never negative.
  ignore_after_ = -1;
  resets_.clear();
  // The first check took Medic 2 out of notify, so the list is filled again before the second.
  notify = group;
  CapturedStdout again;
  tracking().backup_check(group, notify, 1000);
  again.take();
  // -1 - 30 + 10 = -21, which is raised to 0.
  EXPECT_EQ(resets_, std::vector<std::string>{"Medic 2@0.000000"});
}

TEST_F(BackupCheckTest, UnreadableLinesFailSafeKeepingEarlierDrops) {
  struct Case {
    std::string file;
    std::vector<std::string> left;  // the notify list when the check gave up
  };
  // Lines are handled one by one. In the first two cases Engine 1 is already gone when the bad
  // line ends the check, and Medic 2 stays because its line is never reached. In the last case the
  // reading works but ignore_after throws; Gone is off the list by then, so an entry is dropped
  // before its reset delay is looked up.
  const std::vector<Case> cases{
      {"Engine 1\t1000.0\t0\n\nMedic 2\t1000.0\t0\n", {"Medic 2"}},
      {"Engine 1\t1000.0\t0\nno tab here\nMedic 2\t1000.0\t0\n", {"Medic 2"}},
      {"Engine 1\tsoon\t0\n", {"Engine 1", "Medic 2"}},
      {"Gone\t1000.0\t0\n", {"Engine 1", "Medic 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_text(config_.tone_tracking_file, c.file);
    AlertGroup group{{"Engine 1", 1000, std::nullopt}, {"Medic 2", 1001, std::nullopt}};
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // "Gone". Just that case needs the third entry.
    if (c.file.rfind("Gone", 0) == 0) group.push_back({"Gone", 1002, std::nullopt});
    AlertGroup notify = group;
    CapturedStdout out;
    EXPECT_ANY_THROW(tracking().backup_check(group, notify, 1000));
    out.take();
    std::vector<std::string> left;
    for (const AlertEntry& e : notify) left.push_back(e.description);
    EXPECT_EQ(left, c.left);
  }
  // A missing file and an unknown access mode fail the same way.
  fs::remove(config_.tone_tracking_file);
  AlertGroup group{{"Engine 1", 1000, std::nullopt}};
  AlertGroup notify = group;
  CapturedStdout out;
  EXPECT_ANY_THROW(tracking().backup_check(group, notify, 1000));
  config_.file_access = "dropbox";
  EXPECT_ANY_THROW(tracking().backup_check(group, notify, 1000));
  out.take();
  // Both failures came before any line was compared, so no entry was lost.
  EXPECT_EQ(notify, group);
}

TEST(BoundedLines, LinesPastFourKilobytesAreLeftOutWhateverThePieces) {
  const std::string full(kMaxLineBytes, 'x');
  const std::string over(kMaxLineBytes + 1, 'y');
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    size_t skipped;
  };
  // A line of exactly the limit is kept, and a carriage return before the line end does not count
  // towards it: full plus "\r\n" still passes. One byte more and the line is skipped and counted,
  // also when it is the last one and has no line end. Empty lines are kept, but a final line end
  // does not add one.
  const std::vector<Case> cases{
      {"", {}, 0},
      {"a\nb", {"a", "b"}, 0},
      {"a\r\n\n\r", {"a", "", ""}, 0},
      {full + "\r\nb\n", {full, "b"}, 0},
      {over + "\nb\n", {"b"}, 1},
      {over + "\r\n" + over + "\n" + over, {}, 3},
      {"a\n" + std::string(3 * kMaxLineBytes, 'z') + "\nc", {"a", "c"}, 1},
  };
  for (const Case& c : cases) {
    // Pieces of one byte part each "\r\n" pair, 7 cuts lines at uneven places, and the last size
    // hands over the whole text at once. The result must not depend on where the cuts fall.
    for (size_t piece : {size_t{1}, size_t{7}, kMaxLineBytes, c.text.size() + 1}) {
      SCOPED_TRACE(c.text.substr(0, 20) + " in pieces of " + std::to_string(piece));
      LineSplitter splitter;
      // For the empty text the loop does not run at all, so finish() also has to work without any
      // feed().
      for (size_t at = 0; at < c.text.size(); at += piece) {
        splitter.feed(std::string_view(c.text).substr(at, piece));
      }
      const BoundedLines read = splitter.finish();
      EXPECT_EQ(read.lines, c.lines);
      EXPECT_EQ(read.skipped, c.skipped);
    }
  }
  // Kept lines are bounded in all too.
  std::string many;
  while (many.size() <= kMaxKeptBytes) many += std::string(4000, 'k') + "\n";
  // Each line here is 4000 bytes and passes the line limit, so it is the total that fails. That is
  // an exception, not a skipped line: the caller gets no partial result.
  EXPECT_THROW(split_bounded(many), std::length_error);
}

TEST_F(BackupCheckTest, AnOverlongLineIsLeftOutWithOneShortLineAndTheRestRead) {
  const std::string huge(16 * 1024 * 1024, 'x');  // no tab, no line end for 16 MB
  write_text(config_.tone_tracking_file, "Engine 1\t1000.0\t0\n" + huge + "\nMedic 2\t1000.0\t0\n");
  AlertGroup group{{"Engine 1", 1000, std::nullopt},
                   {"Medic 2", 1001, std::nullopt},
                   {"Rescue 3", 1002, std::nullopt}};
  AlertGroup notify = group;
  CapturedStdout out;
  tracking().backup_check(group, notify, 1000);
  const std::string log = out.take();
  // Medic 2 stands after the huge line and is dropped all the same, so the reader found the next
  // line start.
  EXPECT_EQ(notify, AlertGroup{group[2]});
  EXPECT_THAT(log, HasSubstr("left out 1 line longer than 4096 bytes in " +
                             config_.tone_tracking_file + "\n"));
  // The log stays short, which it could not if any large part of the 16 MB were printed.
  EXPECT_THAT(log.size(), Lt(2000u));
}

// Shared files whose operations block until released, like a hung network share.
struct Gate {
  std::mutex lock;
  std::condition_variable opened;
  // Read and written under lock. Once open the gate stays open, so later calls pass straight
  // through.
  bool open = false;
  // Counted on entry, so operations that never got an answer are included.
  int calls = 0;
};

// The gate is held through a shared_ptr because an operation that was given up can still be
// blocked in here after its caller has gone on.
class HangingFiles : public SharedFiles {
 public:
  explicit HangingFiles(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  BoundedLines fetch(const std::string&) override {
    std::unique_lock<std::mutex> hold(gate_->lock);
    ++gate_->calls;
    // The wait gives up the lock, so several calls can hang side by side, and the condition covers
    // both false wake-ups and a gate that is already open.
    gate_->opened.wait(hold, [this] { return gate_->open; });
    return {};
  }
  // The other operations go through fetch so that they block at the same gate and are counted with
  // it.
  void replace(const std::string& name, const std::string&) override { fetch(name); }
  void append(const std::string& name, const std::string&) override { fetch(name); }
  bool clear(const std::string& name, const std::string&) override {
    fetch(name);
    return false;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST_F(BackupCheckTest, AHangingShareIsGivenUpAtTheTimeLimitAndTheEntriesDelivered) {
  auto gate = std::make_shared<Gate>();
  // Each call makes a new wrapper, so the number of hanging operations cannot be kept in a single
  // wrapper; it has to carry over from one to the next for the refusal below to happen.
  services_.files = [gate] { return with_time_limit(std::make_shared<HangingFiles>(gate), 0.2); };
  AlertGroup group{{"Engine 1", 1000, std::nullopt}, {"Medic 2", 1001, std::nullopt}};
  CapturedStdout out;
  // Each round gives up after 0.2 s and leaves one more operation hanging, until the limit is
  // reached.
  for (int i = 0; i < kMaxHangingOperations; ++i) {
    AlertGroup notify = group;
    try {
      tracking().backup_check(group, notify, 1000);
      ADD_FAILURE() << "the check did not fail";
    } catch (const TransferError& e) {
      EXPECT_THAT(e.what(), HasSubstr("gave no answer within 0.2 seconds"));
    }
    EXPECT_EQ(notify, group);
  }
  // With that many still hanging, the next operation is not even tried.
  tracking().tracking_line(group[0], 1000);
  EXPECT_THAT(out.take(), HasSubstr("not tried: earlier shared-file operations still hang"));
  {
    // The blocked operations use the same fields, so the lock is needed. The block ends before
    // notify_all, so woken threads do not run into a lock that is still held.
    std::lock_guard<std::mutex> hold(gate->lock);
    // The count equals the limit: the refused tracking line never got as far as the share.
    EXPECT_EQ(gate->calls, kMaxHangingOperations);
    gate->open = true;
  }
  // Several operations wait at the gate, and waking just one would leave the others hanging.
  gate->opened.notify_all();
  // Once the share answers again, so do the operations.
  EXPECT_TRUE(eventually([&] {
    // A capture of its own for each try, so a success is looked for in that try's output alone.
    CapturedStdout again;
    tracking().tracking_line(group[0], 1000);
    return again.take().find("successfully updated") != std::string::npos;
  }));
}

TEST_F(BackupCheckTest, LocalClearingAndTrackingLines) {
  write_text(config_.tone_tracking_file, "old\t1.0\t0\n");
  CapturedStdout out;
  tracking().startup_clearing();
  EXPECT_EQ(read_text(config_.tone_tracking_file), "");
  // The two times differ on purpose: the file must show 1000.25, the second argument, and not the
  // entry's 1005.5.
  tracking().tracking_line({"Engine 1", 1005.5, std::nullopt}, 1000.25);
  config_.redundant_delay = 0;
  tracking().tracking_line({"Medic 2", 1001, std::nullopt}, 1000.0);
  std::string log = out.take();
  // The second line is added below the first, with the changed delay of 0. A whole number of
  // seconds keeps its ".0".
  EXPECT_EQ(read_text(config_.tone_tracking_file), "Engine 1\t1000.25\t30\nMedic 2\t1000.0\t0\n");
  EXPECT_THAT(log, HasSubstr("successfully cleared " + config_.tone_tracking_file + "\n"));
  EXPECT_THAT(
      log, HasSubstr("successfully updated " + config_.tone_tracking_file + " with Engine 1 at "));

  // A tracking file in a directory that does not exist: logged, never thrown.
  config_.tone_tracking_file = dir_.file("no/such/dir/t.txt");
  CapturedStdout failing;
  tracking().startup_clearing();
  tracking().tracking_line({"Engine 1", 1, std::nullopt}, 1);
  log = failing.take();
  EXPECT_THAT(log, HasSubstr("could not clear " + config_.tone_tracking_file + "\n"));
  EXPECT_THAT(log,
              HasSubstr("could not update " + config_.tone_tracking_file + " with Engine 1 at "));

  // Any other access mode: nothing cleared or written.
  config_.file_access = "dropbox";
  config_.tone_tracking_file = dir_.file("other.txt");
  CapturedStdout other;
  tracking().startup_clearing();
  tracking().tracking_line({"Engine 1", 1, std::nullopt}, 1);
  // Unlike the failures above, this mode does not even log a line.
  EXPECT_EQ(other.take(), "");
  EXPECT_FALSE(fs::exists(config_.tone_tracking_file));
}

TEST(ServerTracking, ClearingCreatesTheInstanceFileOnceAndKeepsIt) {
  auto store = std::make_shared<MemoryStore>();
  RedundancyConfig config;
  config.redundant = true;
  config.file_access = "ftp";
  config.ftp_server = "files.example";
  config.ftp_username = "u";
  config.tone_tracking_file = "tones.txt";
  config.HLV_tracking_file = "hlv.txt";
  TrackingServices services;
  // The waiting and reset functions stay empty, since clearing and writing lines do without them;
  // calling an empty std::function would throw.
  services.files = [store] { return std::make_unique<MemoryFiles>(store); };
  services.now = [] { return kT; };
  ToneTracking tracking(config, services);
  store->files["tones.txt"] = "x\t1.0\t0\n";
  CapturedStdout out;
  tracking.startup_clearing();
  // Plays a check-in by north between two start-ups. The second clearing empties tones.txt again
  // but must leave this line alone.
  store->files["hlv.txt"] = "north\t5.0\n";
  tracking.startup_clearing();
  tracking.tracking_line({"Engine 1", 1, std::nullopt}, kT);
  const std::string log = out.take();
  EXPECT_EQ(store->files["hlv.txt"], "north\t5.0\n");
  // The old line is gone and the new one ends in the default delay of 0.
  EXPECT_EQ(store->files["tones.txt"], "Engine 1\t" + format_decimal(kT) + "\t0\n");
  // The first match of the whole line is also the last match of its beginning, so the second
  // clearing did not report a creation again.
  EXPECT_EQ(log.find("successfully created hlv.txt on files.example\n"),
            log.rfind("successfully created"));
  EXPECT_THAT(log, HasSubstr("successfully cleared tones.txt on files.example\n"));
  EXPECT_THAT(log, HasSubstr("successfully updated tones.txt on files.example with Engine 1 at "));
}

}  // namespace
}  // namespace halvane
