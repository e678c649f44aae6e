// Capture recovery against a scripted audio library: devices found by name after every change
// of numbering, never a fallback to a bare index, the back-off while the device is absent, and
// fresh device listings only when the audio environment changed.
#include "audio/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "support/capture_stdout.h"
#include "support/fake_clock.h"

namespace halvane {
namespace {

using test_support::CapturedStdout;
using test_support::FakeClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<AudioDeviceInfo> devices_of(const std::vector<std::string>& names) {
  std::vector<AudioDeviceInfo> list;
  for (const std::string& name : names) list.push_back({name, 2, 2});
  return list;
}

// The machine as the library sees it: the device list a new instance reads, whether streams
// open, and which reads fail. Records every capture stream opened, by device index.
struct Machine {
  std::vector<AudioDeviceInfo> devices;
  std::string environment = "server 1";
  bool opens = true;
  bool reads_fail = false;
  int instances = 0;
  std::vector<int> opened;  // input device index of each capture stream opened
};

class ScriptedStream final : public CaptureStream {
 public:
  explicit ScriptedStream(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}
  std::vector<int16_t> read(int frames) override {
    if (machine_->reads_fail) throw AudioError(-9999, "Unanticipated host error");
    return std::vector<int16_t>(static_cast<std::size_t>(frames), 7);
  }
  int channels() const override { return 1; }
  long overflows() const override { return 0; }

 private:
  std::shared_ptr<Machine> machine_;
};

// One library instance: it keeps the device list it read when it was made.
class ScriptedSystem final : public AudioSystem {
 public:
  explicit ScriptedSystem(std::shared_ptr<Machine> machine)
      : machine_(std::move(machine)), devices_(machine_->devices) {
    ++machine_->instances;
  }
  std::vector<AudioDeviceInfo> devices() override { return devices_; }
  std::unique_ptr<CaptureStream> open_capture(int input, int, int, int) override {
    if (input < 0 || static_cast<std::size_t>(input) >= devices_.size()) {
      throw AudioError(-9996, "Invalid device");
    }
    if (!machine_->opens) throw AudioError(-9993, "Illegal combination of I/O devices");
    machine_->opened.push_back(input);
    return std::make_unique<ScriptedStream>(machine_);
  }
  std::unique_ptr<DuplexStream> open_duplex(int, int, int, int) override {
    throw AudioError(-1, "not used here");
  }

 private:
  std::shared_ptr<Machine> machine_;
  std::vector<AudioDeviceInfo> devices_;
};

class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() {
    CaptureOptions options;
    options.make_system = [m = machine_] { return std::make_shared<ScriptedSystem>(m); };
    options.environment = [m = machine_] { return m->environment; };
    options.clock = &clock_;
    capture_ = std::make_unique<CaptureSource>(options);
  }

  // Reads until a block comes (or `limit` reads), moving the clock on by the time each read
  // or wait takes. Returns whether a block came.
  bool read_until_block(int limit = 100) {
    for (int i = 0; i < limit; ++i) {
      if (capture_->read(1)) return true;
      clock_.advance(std::max(0.05, capture_->seconds_to_next_attempt()));
    }
    return false;
  }

  std::shared_ptr<Machine> machine_ = std::make_shared<Machine>();
  FakeClock clock_{1000};
  std::unique_ptr<CaptureSource> capture_;
};

TEST_F(CaptureTest, ReopensByNameWhateverTheNumberingBecomes) {
  // "pulse" chosen at start-up, at index 3.
  machine_->devices = devices_of({"HDA", "USB CODEC", "sysdefault", "pulse", "default"});
  capture_->open(3, 3, 1);
  EXPECT_TRUE(capture_->read(1));

  CapturedStdout console;
  // The USB card drops out and the server restarts: "pulse" is now at 2.
  machine_->reads_fail = true;
  EXPECT_FALSE(capture_->read(1));
  machine_->reads_fail = false;
  machine_->devices = devices_of({"HDA", "sysdefault", "pulse", "default"});
  machine_->environment = "server 2";
  ASSERT_TRUE(read_until_block());
  EXPECT_EQ(capture_->input_device(), 2);
  EXPECT_EQ(capture_->output_device(), 2);
  // The lists follow the new numbering.
  EXPECT_EQ(capture_->devices().inv_input_device_indices.at(2), "pulse");

  // The card comes back and the server restarts again: index 2 is "sysdefault" now, and the
  // stream must go to "pulse" at 3, not to whatever holds the old index.
  machine_->reads_fail = true;
  EXPECT_FALSE(capture_->read(1));
  machine_->reads_fail = false;
  machine_->devices = devices_of({"HDA", "USB CODEC", "sysdefault", "pulse", "default"});
  machine_->environment = "server 3";
  ASSERT_TRUE(read_until_block());
  const std::string out = console.take();

  EXPECT_THAT(machine_->opened, ElementsAre(3, 2, 3));
  EXPECT_EQ(capture_->input_name(), "pulse");
  EXPECT_EQ(capture_->devices().input_device_indices.at("pulse"), 3);
  EXPECT_THAT(out, HasSubstr("audio input reopened on \"pulse\" (device 3)\n"));
  EXPECT_THAT(out, HasSubstr("audio input is working again\n"));
}

TEST_F(CaptureTest, AnAbsentDeviceIsWaitedForWithBackOffNeverReplaced) {
  machine_->devices = devices_of({"HDA", "USB CODEC", "default"});
  capture_->open(1, 0, 1);

  CapturedStdout console;
  machine_->reads_fail = true;
  EXPECT_FALSE(capture_->read(1));
  machine_->reads_fail = false;
  machine_->devices = devices_of({"HDA", "default"});  // the USB card is gone
  machine_->environment = "card gone";

  std::vector<double> waits;
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(capture_->read(1));
    waits.push_back(capture_->seconds_to_next_attempt());
    clock_.advance(waits.back());
  }
  const std::string out = console.take();
  EXPECT_THAT(waits, ElementsAre(0.5, 1, 2, 4, 8, 10, 10, 10, 10));
  EXPECT_THAT(out, HasSubstr("audio input device \"USB CODEC\" is not there - next attempt in "
                             "0.5 s\n"));
  EXPECT_THAT(machine_->opened, ElementsAre(1));  // nothing else was ever opened

  // The card returns: the next environment check cuts the back-off short.
  machine_->devices = devices_of({"HDA", "USB CODEC", "default"});
  machine_->environment = "card back";
  clock_.advance(0.3);
  EXPECT_TRUE(capture_->read(1));
  EXPECT_THAT(machine_->opened, ElementsAre(1, 1));
}

TEST_F(CaptureTest, FailedAttemptsListTheDevicesAfreshOnlyWhenSomethingChanged) {
  // Each fresh listing costs memory the audio libraries keep: a thousand failed attempts in an
  // unchanged environment must not make a thousand listings.
  machine_->devices = devices_of({"pulse"});
  capture_->open(0, 0, 1);
  machine_->reads_fail = true;
  CapturedStdout console;
  EXPECT_FALSE(capture_->read(1));
  machine_->reads_fail = false;
  machine_->opens = false;  // the server is gone; its socket file stays behind
  const int before = machine_->instances;
  for (int i = 0; i < 1000; ++i) {
    capture_->read(1);
    clock_.advance(std::max(0.25, capture_->seconds_to_next_attempt()));
  }
  // About 2.8 hours of attempts: the safety-net listings after 1, 2, 4, ... minutes.
  EXPECT_LE(machine_->instances - before, 10);
  EXPECT_EQ(capture_->listings(), machine_->instances);

  // The server returns with a new socket: listed afresh and opened at once.
  machine_->opens = true;
  machine_->environment = "server 2";
  clock_.advance(0.3);
  EXPECT_TRUE(capture_->read(1));
  console.take();
}

TEST_F(CaptureTest, WaitingForNamedDevicesAfterARestart) {
  machine_->devices = {};
  CapturedStdout console;
  capture_->wait_for("pulse", "pulse");
  EXPECT_FALSE(capture_->capturing());
  EXPECT_FALSE(capture_->read(1));
  machine_->devices = devices_of({"default", "pulse"});
  machine_->environment = "server back";
  EXPECT_TRUE(read_until_block());
  console.take();
  EXPECT_TRUE(capture_->capturing());
  EXPECT_EQ(capture_->input_device(), 1);
  EXPECT_EQ(capture_->output_device(), 1);
}

TEST_F(CaptureTest, OpenFailureAtStartUpIsThrown) {
  machine_->devices = devices_of({"pulse"});
  machine_->opens = false;
  EXPECT_THROW(capture_->open(0, 0, 1), AudioError);
  EXPECT_FALSE(capture_->capturing());
  EXPECT_THROW(capture_->open(5, 0, 1), AudioError);
}

}  // namespace
}  // namespace halvane
