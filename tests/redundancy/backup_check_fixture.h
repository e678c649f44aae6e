// The backup check's fixture, shared by the tracking tests that run everywhere and those that
// need a POSIX file system (a FIFO as the tracking file).
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "redundancy/config.h"
#include "redundancy/shared_files.h"
#include "redundancy/tracking.h"
#include "support/scratch_dir.h"

namespace halvane::test {

constexpr double kT = 1734273123.25;

// A backup in "local" mode on a scratch tracking file, with a recorded wait and reset calls.
class BackupCheckTest : public ::testing::Test {
 protected:
  BackupCheckTest() {
    config_.redundant = true;
    config_.file_access = "local";
    config_.tone_tracking_file = dir_.file("tracking.txt");
    config_.redundant_delay = 30;
    services_.files = [] { return make_local_files(); };
    services_.now = [] { return kT + 100; };
    services_.wait = [this](double s) { waits_.push_back(s); };
    services_.ignore_after = [this](const std::string& d) {
      if (d == "Gone") throw std::out_of_range("no tone set " + d);
      return ignore_after_;
    };
    services_.reset_tones = [this](double delay, const std::string& d) {
      resets_.push_back(d + "@" + std::to_string(delay));
    };
  }
  ToneTracking tracking() { return ToneTracking(config_, services_); }

  test_support::ScratchDir dir_{"tracking"};
  RedundancyConfig config_;
  TrackingServices services_;
  std::vector<double> waits_;
  std::vector<std::string> resets_;
  double ignore_after_ = -1;
};

}  // namespace halvane::test
