// File modes and inodes of the settings files, which only a POSIX file system has: config.cfg
// replaced by a new file (never rewritten in place) and left readable by its owner only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "settings/ini.h"
#include "settings/settings.h"
#include "support/sample_settings.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

using test_support::read_text;
using test_support::ScratchDir;
using test_support::write_text;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(IniFile, WriteReplacesByRenameAndAppliesMode) {
  ScratchDir dir{"halvane-set"};
  const std::string path = dir.file("config.cfg");
  write_text(path, "[Old]\nk = old\n");
  ::chmod(path.c_str(), 0644);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  IniDocument doc = IniDocument::parse("[New]\nk = new\n");
  doc.write_file(path, 0600);

  // A new file took the old one's place; the old content was never truncated in place.
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(read_text(path), "[New]\nk = new\n\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(dir.count(), 1u) << "temporary file left behind";

  doc.write_file(path, 0640);
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(IniDocument::read_file(path), doc);
}

TEST(SettingsFileMode, OwnerOnlyPermissions) {
  ScratchDir dir{"halvane-set"};
  const std::string path = dir.file("config.cfg");
  write_text(path, "[Section1]\naudio_threshold = 10\n");
  ::chmod(path.c_str(), 0664);
  write_config(sample_settings(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.count(), 1u) << "temporary file left behind";
}

}  // namespace
}  // namespace halvane
