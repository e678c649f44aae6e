// Housekeeping beside symbolic links: a link to an old directory, dangling links.
#include <gtest/gtest.h>

#include <filesystem>

#include "housekeeping_fixture.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::HousekeepingTest;
using test::kDay;
using test_support::set_mtime;

TEST_F(HousekeepingTest, ASymlinkToAnOldDirectoryLeavesTheDirectory) {
  fs::path target = root_.path() / "elsewhere";
  fs::create_directory(target);
  fs::path precious = file_aged(target, "precious.wav", 90 * kDay);
  // Set after the file is made, since adding an entry to a directory renews its time.
  ASSERT_TRUE(set_mtime(target, now_ - 90 * kDay));
  // The link itself is new while its target is 90 days old, so the target would look old enough to
  // delete if its age were read through the link.
  fs::create_directory_symlink(target, dirs_.audio / "link");

  testing::internal::CaptureStdout();
  delete_old_files(now_, dirs_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(fs::exists(precious));
  EXPECT_TRUE(fs::is_symlink(dirs_.audio / "link"));
}

TEST_F(HousekeepingTest, AnEntryThatCannotBeReadIsSkippedAndTheRestCleaned) {
  // One dangling link must not keep ./audio from ever being cleaned (the disk would fill).
  Logger::install(dirs_.logfiles, now_ - 2 * kDay);
  // The log is two days old, so a switch to a new file is due; the name is kept to show below that
  // the switch happened despite the dangling links.
  const std::string name = Logger::logfilename();
  fs::path old_log = file_aged(dirs_.logfiles, "log_old.txt", 31 * kDay);
  fs::path old_wav = file_aged(dirs_.audio, "old.wav", 31 * kDay);
  fs::path dangling_log = dirs_.logfiles / "dangling";
  fs::path dangling_wav = dirs_.audio / "dangling.wav";
  // The target of both links does not exist, so reading a file time through them fails.
  fs::create_symlink(root_.path() / "nowhere", dangling_log);
  fs::create_symlink(root_.path() / "nowhere", dangling_wav);

  testing::internal::CaptureStdout();
  delete_old_files(now_, dirs_);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("housekeeping skipped " + dangling_log.string() +
                     " and goes on with the other files\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("housekeeping skipped " + dangling_wav.string()), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(old_log));
  EXPECT_FALSE(fs::exists(old_wav));
  EXPECT_NE(Logger::logfilename(), name);
  // is_symlink looks at the link itself; exists would follow it and be false even with the link
  // still there.
  EXPECT_TRUE(fs::is_symlink(dangling_log));
}

}  // namespace
}  // namespace halvane
