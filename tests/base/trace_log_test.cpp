/*
 * Checks the logger's two outputs, the terminal and the log file, and the two-line trace printed
 * for an exception. Text goes in through say, which ends the line, or say_raw, which leaves it as
 * given; before install it reaches standard output alone, afterwards the file too. The logger is
 * state of the whole process, so the fixture uninstalls it after each test, and tests that need a
 * file install it on a scratch directory. Standard output is captured around the writes so that it
 * can be compared with the file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "base/trace.h"
#include "support/scratch_dir.h"
#include "support/text.h"
#include "support/time_zone.h"

namespace halvane {
namespace {

using test_support::lines_of;
using test_support::read_text;
using test_support::ScopedTimeZone;
using test_support::ScratchDir;

namespace outer::inner {
// Two namespaces deep, so the reported kind has to drop more than one qualifier.
struct DeepError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Used with std::vector<int> as its argument, whose own "::" comes after the class name. Cutting
// the full name at its last "::" would therefore give the wrong kind.
template <typename T>
struct TemplatedError : std::logic_error {
  using std::logic_error::logic_error;
};
}  // namespace outer::inner

class LogTest : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, and brings back the uninstalled state that
  // BeforeInstallLinesReachOnlyTheTerminal asserts, whatever the order of the tests.
  void TearDown() override { Logger::uninstall(); }
  ScratchDir dir_{"halvane-rt"};
};

TEST_F(LogTest, BeforeInstallLinesReachOnlyTheTerminal) {
  ASSERT_FALSE(Logger::installed());
  EXPECT_EQ(Logger::logfilename(), "");
  ::testing::internal::CaptureStdout();
  say("STARTING IMPORTS");
  say_raw("raw");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "STARTING IMPORTS\nraw");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(LogTest, NameIsFormedFromTheLocalStartTime) {
  // The name uses local time, so the zone is pinned. In UTC the time 1734273123 is 14:32:03 on 15
  // December 2024, and the fraction .4567 becomes the six digits 456700.
  ScopedTimeZone zone("UTC");
  // Compared as paths: the folder separator is the system's own.
  EXPECT_EQ(std::filesystem::path(Logger::name_for("./logfiles", 1734273123.4567)),
            std::filesystem::path("./logfiles") / "log_2024-12-15_14_32_03_456700.txt");
}

TEST_F(LogTest, EachWriteGoesToTheTerminalAndIsAppendedToTheFile) {
  // One reading serves both install and name_for; two readings would differ in the microseconds
  // and so in the name.
  double now = now_seconds();
  Logger::install(dir_.path(), now);
  ASSERT_TRUE(Logger::installed());
  EXPECT_EQ(Logger::logfilename(), Logger::name_for(dir_.path(), now));
  // Installing does not create the file.
  EXPECT_FALSE(std::filesystem::exists(Logger::logfilename()));

  ::testing::internal::CaptureStdout();
  say("Version: halvane");
  say_raw("partial ");
  say_raw("line\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Version: halvane\npartial line\n");
  EXPECT_EQ(read_text(Logger::logfilename()), "Version: halvane\npartial line\n");
}

// Under systemd the terminal copy of each line starts with its syslog priority, also when a
// raw write ends or starts in the middle of a line; the file keeps the text as it is.
TEST_F(LogTest, PrioritiesPrefixTerminalLinesOnlyWhenAskedAndNeverTheFile) {
  Logger::install(dir_.path(), now_seconds());
  const std::string text =
      "Version: halvane\nWARNING: no tone set\nTraceback (send_email):\nruntime_error: "
      "refused\n151.4 900 7.5\npartial line\nnext\n";
  const auto write_all = [] {
    say("Version: halvane");
    say(Severity::warning, "WARNING: no tone set");
    print_trace("send_email", std::runtime_error("refused"));
    say(Severity::debug, "151.4 900 7.5");
    // The severity changes inside a line here. "partial " opens the line as <6>, so the error text
    // that finishes it gets no prefix, and <3> first shows at "next".
    say_raw("partial ");
    say_raw(Severity::error, "line\nnext\n");
  };
  for (const bool prefixes : {false, true}) {
    SCOPED_TRACE(prefixes);
    Logger::set_priority_prefixes(prefixes);
    // Each round starts without a file, so the comparison covers one round's text; the logger
    // creates the file again at its next write. In the first round there is nothing to remove,
    // which remove() reports as false without throwing.
    std::filesystem::remove(Logger::logfilename());
    ::testing::internal::CaptureStdout();
    write_all();
    const std::string terminal = ::testing::internal::GetCapturedStdout();
    // Switched off again at once, so that this process-wide setting does not outlast the round.
    Logger::set_priority_prefixes(false);
    EXPECT_EQ(terminal, prefixes ? "<6>Version: halvane\n<4>WARNING: no tone set\n"
                                   "<3>Traceback (send_email):\n<3>runtime_error: "
                                   "refused\n<7>151.4 900 7.5\n<6>partial line\n<3>next\n"
                                 : text);
    EXPECT_EQ(read_text(Logger::logfilename()), text);
  }
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
  Logger::install(dir_.path(), now_seconds());
  constexpr int kThreads = 6;
  constexpr int kLines = 150;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each writer has its own letter and its own length, from 40 characters for writer 0 to 105
      // for writer 5, so a line spliced from two writers fails the comparison below.
      const std::string padding(40 + t * 13, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        say("writer " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
      }
    });
  }
  for (auto& w : writers) w.join();
  std::string terminal = ::testing::internal::GetCapturedStdout();

  for (const std::string& text : {read_text(Logger::logfilename()), terminal}) {
    std::map<int, int> next_line;
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string& line : lines) {
      int t = -1, i = -1;
      // The 399 in the format leaves one byte for the terminating null.
      char rest[400] = {};
      ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d %399s", &t, &i, rest), 3) << line;
      // The range is checked first because t sets the length of the expected padding below.
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(std::string(rest), std::string(40 + t * 13, static_cast<char>('a' + t))) << line;
      // Each writer's lines arrive in its own order.
      EXPECT_EQ(i, next_line[t]++) << line;
    }
  }
}

TEST_F(LogTest, AMissingLogDirectoryNeverStopsTheProgram) {
  std::filesystem::path logs = dir_.path() / "logfiles";
  std::filesystem::create_directory(logs);
  // A directory inside the scratch directory, so it can be removed and made again while the
  // scratch directory stays.
  Logger::install(logs, now_seconds());
  ::testing::internal::CaptureStdout();
  say("before");
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(read_text(Logger::logfilename()), "before\n");

  std::filesystem::remove_all(logs);
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(say("while gone 1"));
  EXPECT_NO_THROW(say("while gone 2"));
  std::string terminal = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines = lines_of(terminal);
  // Both lines reach the terminal, with one note about the log file (not one per line).
  ASSERT_EQ(lines.size(), 3u) << terminal;
  EXPECT_EQ(lines[0], "while gone 1");
  // The note stands between the two lines because the first write that fails brings it out.
  EXPECT_NE(lines[1].find("cannot be written"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "while gone 2");

  // Once the directory is back, the next write starts the file again.
  std::filesystem::create_directory(logs);
  ::testing::internal::CaptureStdout();
  say("back");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "back\n");
  // The file holds "back" alone: what was said while the directory was gone is not written later.
  EXPECT_EQ(read_text(Logger::logfilename()), "back\n");
}

TEST_F(LogTest, StartNewFileSwitchesAtTheNextWrite) {
  double now = now_seconds();
  // A day and a second earlier (86400 + 1), so the two start times give different names.
  Logger::install(dir_.path(), now - 86401);
  std::string first = Logger::logfilename();
  ::testing::internal::CaptureStdout();
  say("old day");
  Logger::start_new_file(now);
  std::string second = Logger::logfilename();
  EXPECT_NE(first, second);
  EXPECT_EQ(second, Logger::name_for(dir_.path(), now));
  // The name changes as soon as start_new_file returns, but the file appears with the next write.
  EXPECT_FALSE(std::filesystem::exists(second));
  say("new day");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_text(first), "old day\n");
  EXPECT_EQ(read_text(second), "new day\n");
}

TEST_F(LogTest, LogfilenameIsSafeToReadWhileItIsSwitched) {
  Logger::install(dir_.path(), now_seconds());
  ::testing::internal::CaptureStdout();
  std::thread reader([] {
    for (int i = 0; i < 2000; ++i) {
      std::string name = Logger::logfilename();
      // A failed ASSERT returns from this lambda, ending the reader's loop but not the test, so
      // the joins below still run.
      ASSERT_NE(name.find("log_"), std::string::npos);
    }
  });
  std::thread writer([] {
    for (int i = 0; i < 50; ++i) say("tick");
  });
  // Switches the name 200 times, with start times a second apart, while one thread reads it and
  // another writes.
  for (int i = 0; i < 200; ++i) Logger::start_new_file(1700000000.0 + i);
  reader.join();
  writer.join();
  ::testing::internal::GetCapturedStdout();
}

TEST(Trace, KindIsTheClassNameWithoutNamespaces) {
  EXPECT_EQ(error_kind(std::runtime_error("x")), "runtime_error");
  EXPECT_EQ(error_kind(std::invalid_argument("x")), "invalid_argument");
  EXPECT_EQ(error_kind(ProcessError("x")), "ProcessError");
  EXPECT_EQ(error_kind(outer::inner::DeepError("x")), "DeepError");
  EXPECT_EQ(error_kind(outer::inner::TemplatedError<std::vector<int>>("x")), "TemplatedError");
  EXPECT_EQ(error_kind(std::filesystem::filesystem_error("x", std::error_code())),
            "filesystem_error");
  // The qualifier to drop here is a class, std::ios_base, and not a namespace.
  EXPECT_EQ(error_kind(std::ios_base::failure("x")), "failure");
}

TEST(Trace, PrintsOperationKindAndMessageAsTwoLines) {
  ::testing::internal::CaptureStdout();
  print_trace("send_email", std::runtime_error("connection refused"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Traceback (send_email):\nruntime_error: connection refused\n");
}

TEST(Trace, PrintsTheExceptionBeingHandled) {
  ::testing::internal::CaptureStdout();
  try {
    throw outer::inner::DeepError("deep");
  } catch (...) {
    // Takes no exception argument, so it has to be called inside a handler, while the exception is
    // still the current one.
    print_current_trace("readtones");
  }
  try {
    // An int has no what() and no std::exception base, so the trace falls back to a fixed kind and
    // message.
    throw 42;
  } catch (...) {
    print_current_trace("odd");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Traceback (readtones):\nDeepError: deep\n"
            "Traceback (odd):\nunknown: non-standard exception\n");
}

}  // namespace
}  // namespace halvane
