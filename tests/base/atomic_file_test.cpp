#include "base/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFile, ReplacesTheFileAndLeavesNoTemporary) {
  test_support::ScratchDir dir;
  const fs::path target = dir.path() / "heartbeat.log";
  std::ofstream(target) << "an older and longer content";
  EXPECT_FALSE(write_file_atomically(target, "1734273123.5"));
  EXPECT_EQ(read_text(target), "1734273123.5");
  EXPECT_FALSE(write_file_atomically(target, ""));
  EXPECT_EQ(read_text(target), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"heartbeat.log"});
}

TEST(AtomicFile, AFailureIsReturnedWithThePathAndLeavesTheFolderAsItWas) {
  test_support::ScratchDir dir;
  fs::create_directory(dir.path() / "in the way");
  std::ofstream(dir.path() / "in the way" / "keep") << "x";
  struct Case {
    fs::path target;
    const char* step;
  };
  const Case cases[] = {
      {dir.path() / "missing" / "tones.cfg", "cannot create a temporary file to write"},
      {dir.path() / "in the way", "cannot replace"},  // a folder cannot be renamed over
  };
  for (const Case& c : cases) {
    const auto error = write_file_atomically(c.target, "content");
    ASSERT_TRUE(error) << c.target;
    EXPECT_NE(std::string(error->what()).find(c.step), std::string::npos) << error->what();
    EXPECT_NE(std::string(error->what()).find(c.target.string()), std::string::npos)
        << error->what();
    EXPECT_THROW(write_file_atomically_or_throw(c.target, "content"), std::system_error);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"in the way"});
  EXPECT_EQ(names_in(dir.path() / "in the way"), std::vector<std::string>{"keep"});
}

}  // namespace
}  // namespace halvane
