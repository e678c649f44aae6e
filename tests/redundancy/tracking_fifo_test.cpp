// A FIFO as the tracking file: the backup check and the tracking line give up instead of
// waiting for a writer or a reader.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>

#include "backup_check_fixture.h"
#include "support/capture_stdout.h"

namespace halvane {
namespace {

using test::BackupCheckTest;
using test_support::CapturedStdout;
using ::testing::HasSubstr;

// Runs `work` on a thread and waits at most 5 s for it. When it is still blocked in a FIFO
// (with no reader or writer), the FIFO is opened and closed until it lets go: the test fails
// without hanging.
template <class Work>
bool answers_within_5_s(const std::string& fifo, Work work) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  std::signal(SIGPIPE, SIG_IGN);  // a writer let go this way finds nobody reading
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return false;
}

TEST_F(BackupCheckTest, AFifoAsTheTrackingFileNeverHoldsTheCheck) {
  ASSERT_EQ(::mkfifo(config_.tone_tracking_file.c_str(), 0600), 0);
  AlertGroup group{{"Engine 1", 1000, std::nullopt}};
  AlertGroup notify = group;
  bool failed_safe = false;
  CapturedStdout out;
  const bool answered = answers_within_5_s(config_.tone_tracking_file, [&] {
    try {
      tracking().backup_check(group, notify, 1000);
    } catch (const std::exception&) {
      failed_safe = true;
    }
    tracking().tracking_line(group[0], 1000);
  });
  const std::string log = out.take();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(failed_safe);
  EXPECT_EQ(notify, group);
  EXPECT_THAT(log, HasSubstr("could not update " + config_.tone_tracking_file + " with Engine 1"));
}

}  // namespace
}  // namespace halvane
