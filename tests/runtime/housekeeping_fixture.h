// The housekeeping tests' fixture: a scratch ./logfiles and ./audio, files of a given age.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "runtime/housekeeping.h"
#include "support/file_times.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane::test {

namespace fs = std::filesystem;

constexpr double kDay = 86400.0;

class HousekeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs_.logfiles = root_.path() / "logfiles";
    dirs_.audio = root_.path() / "audio";
    fs::create_directory(dirs_.logfiles);
    fs::create_directory(dirs_.audio);
    // Whole seconds keep now_ - age exact, so a file can be placed right on an age limit.
    now_ = std::floor(now_seconds());
  }
  // The logger's state outlives a test, so it is uninstalled here, before the scratch directory
  // member is destroyed.
  void TearDown() override { Logger::uninstall(); }

  fs::path file_aged(const fs::path& dir, const std::string& name, double age) {
    fs::path path = dir / name;
    test_support::write_text(path, "x");
    // The time is set after the write, which would otherwise renew it. EXPECT is used because
    // ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(test_support::set_mtime(path, now_ - age)) << path;
    return path;
  }

  test_support::ScratchDir root_{"halvane-rt"};
  HousekeepingDirs dirs_;
  double now_ = 0;
};

}  // namespace halvane::test
