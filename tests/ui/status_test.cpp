#include "ui/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace halvane {
namespace {

// Writers get their function before the pages are served; the lines reach the pages only from
// the connection on, whichever thread writes them.
TEST(StatusLine, WritersReachTheSinkConnectedAfterThem) {
  StatusLine line;
  const StatusLine::Sink writer = line.writer();
  writer("before the pages\n");  // nowhere, and no failure

  std::mutex mutex;
  std::vector<std::string> seen;
  std::atomic<bool> connected{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&writer, &connected] {
      while (!connected) writer("racing the connection\n");
      writer("after\n");
    });
  }
  line.connect([&](const std::string& text) {
    std::lock_guard lock(mutex);
    seen.push_back(text);
  });
  connected = true;
  for (std::thread& t : threads) t.join();

  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "after\n"), 3);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "before the pages\n"), 0);

  line.connect(nullptr);
  const std::size_t before = seen.size();
  writer("nowhere again\n");
  EXPECT_EQ(seen.size(), before);
}

}  // namespace
}  // namespace halvane
