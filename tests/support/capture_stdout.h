// Captures standard output for one scope. take() ends the capture and returns the text; a
// capture not taken is ended and dropped when the object goes, also when a test fails or
// throws midway. One capture at a time (googletest's capture does not nest).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace halvane::test_support {

class CapturedStdout {
 public:
  CapturedStdout() { ::testing::internal::CaptureStdout(); }
  ~CapturedStdout() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

}  // namespace halvane::test_support
