// File modes of atomically written files: POSIX only (on NTFS a file takes its folder's access
// list).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "support/scratch_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicFile, ASecretHasExactlyItsModeAndOtherFilesFollowTheUmask) {
  test_support::ScratchDir dir;
  const mode_t old_mask = ::umask(022);
  EXPECT_FALSE(write_file_atomically(dir.path() / "plain.cfg", "a = 1\n"));
  ::umask(0);
  // A secret replacing a readable file is never readable by others, whatever the umask.
  std::ofstream(dir.path() / "secret.cfg") << "old";
  EXPECT_FALSE(write_file_atomically(dir.path() / "secret.cfg", "key = x\n", 0600));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir.path() / "plain.cfg"), 0644u);
  EXPECT_EQ(mode_of(dir.path() / "secret.cfg"), 0600u);
}

}  // namespace
}  // namespace halvane
