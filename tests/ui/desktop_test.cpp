/*
 * Runs the desktop code against a fake window system that writes requests down as lines of text in
 * a Record, so a test can compare the list with what it expects. start_with installs a new fake
 * and has the mode decided from its init answer, and it has to come before the calls under test.
 * Boxes and the tray block inside the fake until a flag in the Record lets them go, which is how a
 * test holds a box open or ends the tray from another thread.
 */
#include "ui/desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/wait.h"
#include "support/capture_stdout.h"
#include "support/eventually.h"
#include "ui/audio_device_error.h"
#include "ui/desktop_platform.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;

// Records what the desktop code asks of the window system.
struct Record {
  std::mutex mutex;
  std::vector<std::string> calls;
  // The boxes inside message_box at this moment, and the highest number ever there at once.
  std::atomic<int> boxes_open{0};
  std::atomic<int> most_open{0};
  // True lets a box close by itself after its 20 ms; a test that sets it to false keeps the box
  // open until it sets it back.
  std::atomic<bool> release_boxes{true};
  std::atomic<bool> tray_stopped{false};
  std::string kernel = "6.1.0-13-amd64";

  void add(const std::string& call) {
    std::lock_guard<std::mutex> hold(mutex);
    calls.push_back(call);
  }
  // Hands out a copy made under the lock, so a caller can compare it while other threads still
  // add.
  std::vector<std::string> list() {
    std::lock_guard<std::mutex> hold(mutex);
    return calls;
  }
};

class FakePlatform final : public DesktopPlatform {
 public:
  FakePlatform(Record& record, bool window_system) : r_(record), window_system_(window_system) {}
  bool init() override { return window_system_; }
  bool on_window_thread() const override { return false; }
  void pump_events() override {}
  void message_box(const std::string& title, const std::string& text) override {
    const int open = ++r_.boxes_open;
    int most = r_.most_open.load();
    // Raises most_open to this box's count unless a higher one is stored. A failed exchange
    // reloads most, so the loop ends once the stored value is at least open. Two overlapping boxes
    // would give open 2 against most 1 and leave 2 behind.
    while (open > most && !r_.most_open.compare_exchange_weak(most, open)) {
    }
    // Keeps the box open long enough for a second one to overlap it if nothing held that one back.
    std::this_thread::sleep_for(20ms);
    while (!r_.release_boxes) std::this_thread::sleep_for(5ms);
    // Recorded as the box closes, not as it opens: a raiser that did not wait could find its line
    // still missing.
    r_.add("box " + title + "|" + text);
    --r_.boxes_open;
  }
  void show_error_window(const std::string& title, const std::string& text) override {
    r_.add("error " + title + "|" + text);
  }
  // Blocks its thread as a tray's loop does. The action is stored before started() is called, so a
  // test that has seen the start can use activate_.
  void run_tray(const std::string& label, std::function<void()> activate,
                std::function<void()> started) override {
    r_.add("tray " + label);
    activate_ = activate;
    started();
    while (!r_.tray_stopped) std::this_thread::sleep_for(5ms);
  }
  void show_tray() override { r_.add("show"); }
  void set_tray_label(const std::string& label) override { r_.add("label " + label); }
  // Only sets the flag; run_tray returns at its next 5 ms poll. Nothing clears the flag, so one
  // Record serves one tray run.
  bool stop_tray() override {
    r_.tray_stopped = true;
    return true;
  }
  std::string kernel_release() override { return r_.kernel; }
  void start_program(const std::vector<std::string>& argv) override {
    std::string line = "start";
    for (const auto& a : argv) line += " " + a;
    r_.add(line);
  }
  void open_url(const std::string& url) override { r_.add("open " + url); }

  // Static because the test gives the fake away in a unique_ptr and has no other way to reach the
  // menu action.
  static std::function<void()> activate_;

 private:
  Record& r_;
  bool window_system_;
};
std::function<void()> FakePlatform::activate_;

Mode start_with(Record& record, bool window_system) {
  // The fake is handed over but only refers to the record, which must live as long as calls can
  // reach it.
  use_desktop_platform(std::make_unique<FakePlatform>(record, window_system));
  return decide_mode();
}

TEST(Desktop, ConsoleModeSaysTheRaisingPartsLineAndShowsNothing) {
  Record record;
  ASSERT_EQ(start_with(record, false), Mode::Console);
  EXPECT_EQ(current_mode(), Mode::Console);
  test_support::CapturedStdout out;
  // In console mode only the third argument is printed, with a newline added; the title and text
  // are dropped, and display_error prints nothing at all.
  message_box("tones.cfg warning", "text", "tones.cfg warning -  [Tone1] found");
  display_error("Audio Device Error", "No audio input devices found.");
  EXPECT_EQ(out.take(), "tones.cfg warning -  [Tone1] found\n");
  EXPECT_TRUE(record.list().empty());
}

// The fatal audio device errors: one console line each in console mode, the error window with
// the problem's own text in desktop mode.
TEST(Desktop, AudioDeviceErrorsInTheirWording) {
  const std::string trouble =
      "Halvane had trouble finding or accessing an audio device on your system.  You may need to "
      "plug a speaker and/or line input into your PC in order for the system to activate the "
      "audio device. Halvane will now exit.";
  const std::string hint =
      "If using onboard sound card, try plugging an audio cable into the input and output.";
  // Whole expected outputs: none prints not even a newline, and cannot_open is the no_access text
  // behind a prefix.
  const std::pair<DeviceProblem, std::string> console_lines[] = {
      {DeviceProblem::none, ""},
      {DeviceProblem::no_access, trouble + "\n"},
      {DeviceProblem::no_input_devices,
       "No audio input devices found. " + hint + "  Halvane will now exit\n"},
      {DeviceProblem::no_output_devices,
       "No audio output devices found. " + hint + "  Halvane will now exit\n"},
      {DeviceProblem::cannot_open, "Audio Device Error - " + trouble + "\n"},
  };
  Record console;
  ASSERT_EQ(start_with(console, false), Mode::Console);
  for (const auto& [problem, line] : console_lines) {
    test_support::CapturedStdout out;
    show_audio_device_error(problem);
    EXPECT_EQ(out.take(), line);
  }
  EXPECT_TRUE(console.list().empty());

  Record desktop;
  ASSERT_EQ(start_with(desktop, true), Mode::Desktop);
  show_audio_device_error(DeviceProblem::no_input_devices);
  EXPECT_EQ(desktop.list(), std::vector<std::string>{"error Audio Device Error|No audio input "
                                                     "devices found.\n" +
                                                     hint + "\nHalvane will now exit"});
}

TEST(Desktop, BoxesFromManyThreadsAreShownOneAtATimeAndEachRaiserWaits) {
  Record record;
  ASSERT_EQ(start_with(record, true), Mode::Desktop);
  std::atomic<int> returned{0};
  std::vector<std::thread> raisers;
  // Four boxes of at least 20 ms each would overlap if they were not shown in turn, and most_open
  // would pass 1.
  for (int i = 0; i < 4; ++i) {
    raisers.emplace_back([i, &returned] {
      message_box("T", std::to_string(i), "line");
      ++returned;
    });
  }
  for (auto& t : raisers) t.join();
  EXPECT_EQ(returned, 4);
  EXPECT_EQ(record.most_open, 1);
  EXPECT_EQ(record.list().size(), 4u);

  display_error("Audio Device Error", "No audio input devices found.");
  EXPECT_EQ(record.list().back(), "error Audio Device Error|No audio input devices found.");
}

TEST(Desktop, ABoxOnTheMainLoopThreadKeepsTheLoopCycling) {
  Record record;
  ASSERT_EQ(start_with(record, true), Mode::Desktop);
  // The box can close only through the callback's 20th run. A message_box that waited without
  // running the callback would never return, and the test would hang.
  record.release_boxes = false;
  std::atomic<int> cycles{0};
  std::thread loop([&] {
    // Called on the loop's own thread, so the message_box below comes from the thread just marked.
    mark_main_loop_thread([&] {
      if (++cycles == 20) record.release_boxes = true;  // dismissed while the loop runs
      std::this_thread::sleep_for(1ms);
    });
    message_box("Decryption Error", "Error Decrypting File - Please Check Key", "line");
  });
  loop.join();
  EXPECT_GE(cycles, 20);
  EXPECT_EQ(record.list(), std::vector<std::string>{
                               "box Decryption Error|Error Decrypting File - Please Check Key"});
}

TEST(Desktop, TrayTextFollowsANonEmptyIdAndTheOpenActionPicksTheBrowser) {
  Record record;
  ASSERT_EQ(start_with(record, true), Mode::Desktop);
  std::atomic<bool> main_loop_ran{false};
  std::thread tray([&] {
    run_tray(
        "", [] { return std::string("http://localhost:8081/index.html"); },
        [&] { main_loop_ran = true; });
  });
  // Until the tray has started there is no stored action to call and no tray to relabel.
  ASSERT_TRUE(test_support::eventually([&] { return main_loop_ran.load(); }));
  refresh_tray("");  // an empty id keeps the old text
  refresh_tray("Station 2");
  FakePlatform::activate_();  // the menu item
  // Under this kernel release the same menu action starts chromium-browser with the address
  // instead of calling open_url.
  record.kernel = "6.1.0-rpi7-rpi-v8";
  FakePlatform::activate_();
  stop_tray();
  // The tray has ended before the last refresh, so "after" must leave no label line in the list.
  tray.join();
  refresh_tray("after");  // no tray any more
  EXPECT_EQ(record.list(), (std::vector<std::string>{
                               "tray Open Halvane GUI ", "show", "label Open Halvane GUI Station 2",
                               "open http://localhost:8081/index.html",
                               "start chromium-browser http://localhost:8081/index.html"}));
}

}  // namespace
}  // namespace halvane
