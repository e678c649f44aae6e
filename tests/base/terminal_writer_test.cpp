// The terminal writer: a terminal that stops reading never holds up a thread that logs; the
// log file still gets every line, and the terminal is told how many lines it missed. A test
// executable of its own, since the writer, once started, serves the whole process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

using test_support::eventually;
using test_support::read_text;
using test_support::ScratchDir;

// A pipe that holds 64 KiB before a writer blocks, as a Linux pipe does by default.
int open_pipe(int fds[2]) {
#ifdef _WIN32
  return ::_pipe(fds, 64 * 1024, _O_BINARY);
#else
  return ::pipe(fds);
#endif
}

TEST(TerminalWriter, AStalledTerminalHoldsUpNoThreadAndTheFileGetsEveryLine) {
  ScratchDir dir{"halvane-tw"};
  int pipe_fds[2];
  ASSERT_EQ(open_pipe(pipe_fds), 0);
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(::dup2(pipe_fds[1], STDOUT_FILENO), 0);

  Logger::install(dir.path(), now_seconds());
  Logger::start_terminal_writer(16 * 1024);

  // Nobody reads the pipe: it fills after 64 KiB and the writer blocks on it.
  constexpr int kLines = 5000;
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < kLines; ++i) say("line " + std::to_string(i) + " of the busy loop");
  });
  const bool finished = logging.wait_for(std::chrono::seconds(60)) == std::future_status::ready;

  std::string terminal;
  auto reader = std::async(std::launch::async, [&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      terminal.append(buffer, static_cast<std::size_t>(n));
      if (terminal.find("the terminal reads again\n") != std::string::npos) break;
    }
  });
  // Lines said while the queue is still full are dropped too: say it until it gets through.
  bool drained = false;
  for (int i = 0; i < 6000 && !drained; ++i) {
    say("the terminal reads again");
    drained = reader.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
  }
  EXPECT_TRUE(Logger::flush_terminal(10));

  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(finished) << "say() waited for a terminal that does not read";
  ASSERT_TRUE(drained);

  const std::string file = read_text(Logger::logfilename());
  for (int i : {0, 1234, kLines - 1}) {
    EXPECT_NE(file.find("line " + std::to_string(i) + " of the busy loop\n"), std::string::npos)
        << i;
  }
  EXPECT_NE(file.find("the terminal reads again\n"), std::string::npos);
  EXPECT_EQ(file.find("not shown on the terminal"), std::string::npos);
  // The terminal got the start, a note in place of what it missed, and the end.
  EXPECT_NE(terminal.find("line 0 of the busy loop\n"), std::string::npos);
  EXPECT_NE(terminal.find(" line(s) not shown on the terminal while it was not reading - the "
                          "log file has them]\n"),
            std::string::npos)
      << terminal.substr(0, 300);
  EXPECT_EQ(terminal.find("line " + std::to_string(kLines - 1) + " "), std::string::npos);
  ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace halvane
