/*
 * Checks what a housekeeping run deletes, keeps, prints and switches, and what the heartbeat file
 * holds. The fixture gives each test its own log and audio directories and one fixed now_, from
 * which files get their age through their modification time. A run that cannot list the log
 * directory stops before the log switch and the audio directory, and a later run makes up for it.
 * The logger is shared state, so the tests about switching install a log of a chosen age before
 * the run.
 */
#include "runtime/housekeeping.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "housekeeping_fixture.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::HousekeepingTest;
using test::kDay;
using test_support::read_text;
using test_support::set_mtime;

TEST_F(HousekeepingTest, DeletesPlainFilesOlderThanThirtyDaysInBothDirectories) {
  const double limit = 30 * kDay;
  // limit + 1 is one second past the 30 days, 2592001 s against 2592000 s, so together with
  // at_limit below it pins the comparison to the second.
  fs::path old_log = file_aged(dirs_.logfiles, "log_old.txt", limit + 1);
  fs::path known_hosts = file_aged(dirs_.logfiles, "known_hosts", limit + 1);
  fs::path recent_log = file_aged(dirs_.logfiles, "log_recent.txt", 29 * kDay);
  fs::path at_limit = file_aged(dirs_.logfiles, "at_limit.txt", limit);
  fs::path heartbeat = dirs_.logfiles / "heartbeat.log";
  write_heartbeat(now_, dirs_.logfiles);
  fs::path old_dir = dirs_.logfiles / "old_dir";
  fs::create_directory(old_dir);
  ASSERT_TRUE(set_mtime(old_dir, now_ - 400 * kDay));

  // The date in the name plays no part: the 2024_12_01 recording is a day old by its file time and
  // stays.
  fs::path old_wav = file_aged(dirs_.audio, "Station_1_2024_01_01_00_00_00.wav", limit + 1);
  fs::path old_mp3 = file_aged(dirs_.audio, "Station_1_2024_01_01_00_00_00.mp3", 90 * kDay);
  fs::path new_mp3 = file_aged(dirs_.audio, "Station_1_2024_12_01_00_00_00.mp3", kDay);
  fs::path audio_dir = dirs_.audio / "keep";
  fs::create_directory(audio_dir);
  fs::path inside = file_aged(audio_dir, "nested.wav", 90 * kDay);
  // Set last, as creating nested.wav renews the directory's time.
  ASSERT_TRUE(set_mtime(audio_dir, now_ - 90 * kDay));

  testing::internal::CaptureStdout();
  delete_old_files(now_, dirs_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  EXPECT_FALSE(fs::exists(old_log));
  EXPECT_TRUE(fs::exists(known_hosts));  // the SFTP host-key pin stays, however old
  EXPECT_TRUE(fs::exists(recent_log));
  EXPECT_TRUE(fs::exists(at_limit));  // exactly 30 days is not "more than"
  EXPECT_TRUE(fs::exists(heartbeat));
  EXPECT_TRUE(fs::is_directory(old_dir));
  EXPECT_FALSE(fs::exists(old_wav));
  EXPECT_FALSE(fs::exists(old_mp3));
  EXPECT_TRUE(fs::exists(new_mp3));
  EXPECT_TRUE(fs::is_directory(audio_dir));
  EXPECT_TRUE(fs::exists(inside));  // directories are not descended into
}

TEST_F(HousekeepingTest, SwitchesTheLogFileOnceItIsMoreThanADayOld) {
  Logger::install(dirs_.logfiles, now_ - kDay);
  std::string day_old = Logger::logfilename();
  delete_old_files(now_, dirs_);  // exactly one day: no switch
  EXPECT_EQ(Logger::logfilename(), day_old);

  // One second over a day, 86401 s, is enough for the switch.
  Logger::install(dirs_.logfiles, now_ - kDay - 1);
  std::string older = Logger::logfilename();
  testing::internal::CaptureStdout();
  say("old line");
  delete_old_files(now_, dirs_);
  // Said after the run, so it must land in the new file, while the console shows both lines.
  say("new line");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "old line\nnew line\n");
  // The new name follows from the time passed to the run.
  EXPECT_EQ(Logger::logfilename(), Logger::name_for(dirs_.logfiles, now_));
  EXPECT_EQ(read_text(older), "old line\n");
  EXPECT_EQ(read_text(Logger::logfilename()), "new line\n");
}

TEST_F(HousekeepingTest, ADirectoryThatCannotBeListedEndsThatRunWithATrace) {
  // A log directory that cannot be listed: the trace is printed, the log is not switched and
  // the audio directory waits for the next run.
  Logger::install(dirs_.logfiles, now_ - 2 * kDay);
  fs::path old_wav = file_aged(dirs_.audio, "old.wav", 31 * kDay);
  const std::string name = Logger::logfilename();
  // Only the log directory is missing; the audio path stays real, so old.wav would be deleted if
  // the run went on.
  HousekeepingDirs broken = dirs_;
  broken.logfiles = root_.path() / "missing";

  testing::internal::CaptureStdout();
  delete_old_files(now_, broken);
  std::string out = testing::internal::GetCapturedStdout();
  // rfind at position 0 is a starts-with test: nothing may be printed before the trace.
  EXPECT_EQ(out.rfind("Traceback (delete_old_files):\nfilesystem_error: ", 0), 0u) << out;
  EXPECT_TRUE(fs::exists(old_wav));
  EXPECT_EQ(Logger::logfilename(), name);

  // The next run does all of it.
  delete_old_files(now_, dirs_);
  EXPECT_FALSE(fs::exists(old_wav));
  EXPECT_NE(Logger::logfilename(), name);
}

TEST_F(HousekeepingTest, HeartbeatHoldsOnlyTheTime) {
  write_heartbeat(1734273123.4567, dirs_.logfiles);
  EXPECT_EQ(read_text(dirs_.logfiles / "heartbeat.log"), "1734273123.4567");
  write_heartbeat(1734273183.0, dirs_.logfiles);
  // The second write replaces the first, and a whole number of seconds keeps its .0.
  EXPECT_EQ(read_text(dirs_.logfiles / "heartbeat.log"), "1734273183.0");
  // No temporary file may be left beside the heartbeat.
  for (const auto& entry : fs::directory_iterator(dirs_.logfiles)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }

  // A directory that is gone is reported, not thrown.
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(write_heartbeat(1.0, root_.path() / "missing"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Traceback (write_heartbeat):\n", 0), 0u) << out;
}

}  // namespace
}  // namespace halvane
