// The PulseAudio capture path when the server stops answering: its process is stopped
// (SIGSTOP), so the connection stays open and nothing arrives. Every read and every reopen
// attempt must still come back well within the capture stall watchdog's limit (6 s), and
// capture resumes once the server answers again. The test runs a PulseAudio daemon of its own
// (scripts/audio/start in a scratch directory, without the system socket), so it neither hears
// nor stops the shared virtual device.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "audio/capture.h"
#include "audio/capture_path.h"
#include "audio/environment.h"
#include "base/process.h"
#include "support/capture_stdout.h"
#include "support/scratch_dir.h"

namespace halvane {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kScripts = std::string(HALVANE_SOURCE_DIR) + "/scripts/audio/";
// Below the capture stall watchdog's 6 s, with room for a loaded machine.
constexpr double kCallBound = 5.5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class PulseStall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const PulseClientSetup pulse = configure_pulse_client();
    (void)pulse;
    dir_.emplace("halvane-pstall");
    const std::string dir = dir_->path().string();
    setenv("AUDIO_HARNESS_DIR", dir.c_str(), 1);
    setenv("AUDIO_HARNESS_SYSTEM_SOCKET", "0", 1);
    setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
    started_ = system_launcher().run({kScripts + "start"}) == 0;
  }
  static void TearDownTestSuite() {
    if (started_) {
      kill(daemon_pid(), SIGCONT);
      system_launcher().run({kScripts + "stop"});
    }
    dir_.reset();
  }
  void SetUp() override { ASSERT_TRUE(started_) << "scripts/audio/start failed"; }

  static pid_t daemon_pid() {
    std::ifstream in(dir_->path() / "pulseaudio.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  static inline std::optional<test_support::ScratchDir> dir_;
  static inline bool started_ = false;
};

// Continues the daemon however the test ends.
struct Continue {
  pid_t pid;
  ~Continue() { kill(pid, SIGCONT); }
};

TEST_F(PulseStall, ReadsAndReopensEndWithinTheirBoundWhileTheServerHangsAndCaptureResumes) {
  CaptureOptions options;
  options.make_system = [] { return make_pulse_system("pulse"); };
  options.first_backoff = 0.2;
  options.max_backoff = 0.5;
  CaptureSource source(options);
  test_support::CapturedStdout console;
  source.open(0, 0, 1);
  ASSERT_TRUE(source.read(1).has_value());

  const pid_t pid = daemon_pid();
  ASSERT_GT(pid, 0);
  Continue resume{pid};
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // What the connection had buffered is read first; then the read fails, and the reopen
  // attempts (each waiting for the server's answer) fail too, each call within the bound.
  const auto stopped = Clock::now();
  while (seconds_since(stopped) < 8) {
    const auto call = Clock::now();
    const bool block = source.read(1).has_value();
    EXPECT_LT(seconds_since(call), kCallBound);
    if (!block) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(source.capturing());
  const auto trial = Clock::now();
  EXPECT_NE(try_pulse_capture(), "");
  EXPECT_LT(seconds_since(trial), kCallBound);

  ASSERT_EQ(kill(pid, SIGCONT), 0);
  const auto continued = Clock::now();
  bool resumed = false;
  while (!resumed && seconds_since(continued) < 15) {
    const auto call = Clock::now();
    resumed = source.read(1).has_value();
    EXPECT_LT(seconds_since(call), kCallBound);
    if (!resumed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(source.capturing());
  const std::string out = console.take();
  EXPECT_NE(out.find("did not arrive within"), std::string::npos) << out;
  int failed_attempts = 0;
  for (std::size_t at = 0; (at = out.find("audio input still failing", at)) != std::string::npos;
       ++at) {
    ++failed_attempts;
  }
  EXPECT_GE(failed_attempts, 2) << out;
  EXPECT_NE(out.find("audio input reopened on \"pulse\""), std::string::npos) << out;
}

}  // namespace
}  // namespace halvane
