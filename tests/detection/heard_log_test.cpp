// The file that keeps the tones heard until the page journal does: entries read back newest
// first, the file stays bounded, torn lines are skipped.
#include "detection/heard_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scratch_dir.h"

namespace halvane {
namespace {

Heard entry(int n) {
  Heard h;
  h.time = 1734273123.0 + n;
  h.tones = {{1000.0 + n, 1.0}, {1500.5, 3.0}};
  h.nearest = n % 2 ? "Engine \"5\"" : "";
  h.why = n % 2 ? "A tone 0.7 s, needs 1.0 s" : "";
  h.line = heard_line(h);
  return h;
}

TEST(HeardFile, ReadsBackNewestFirstBoundedAndSkipsTornLines) {
  test_support::ScratchDir dir("heard");
  const std::string path = dir.file("heard.log");
  HeardFile file(path, 2000);
  for (int n = 0; n < 40; ++n) {
    file.record(entry(n));
    if (n == 3) std::ofstream(path, std::ios::app) << "{\"time\": 1, \"tones\": [{\"hz\"\n";
  }
  EXPECT_LE(std::filesystem::file_size(path), 2000u);
  EXPECT_LE(std::filesystem::file_size(path + ".1"), 2000u);
  const auto recent = file.recent(5);
  ASSERT_EQ(recent.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const Heard want = entry(39 - i);
    EXPECT_EQ(recent[i].time, want.time);
    ASSERT_EQ(recent[i].tones.size(), 2u);
    EXPECT_EQ(recent[i].tones[0].hz, want.tones[0].hz);
    EXPECT_EQ(recent[i].tones[1].seconds, 3.0);
    EXPECT_EQ(recent[i].nearest, want.nearest);
    EXPECT_EQ(recent[i].why, want.why);
    EXPECT_EQ(recent[i].line, want.line);
  }
  // Older entries were let go with the older file; what is kept reads back whole.
  const auto all = file.recent(1000);
  EXPECT_LT(all.size(), 40u);
  EXPECT_GT(all.size(), 5u);
  EXPECT_EQ(HeardFile(dir.file("none.log")).recent(10).size(), 0u);
}

}  // namespace
}  // namespace halvane
