// Which library captures, for each combination of build, environment, restart and server.
#include "audio/capture_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/devices.h"
#include "support/capture_stdout.h"

namespace halvane {
namespace {

// Each row feeds the same facts to both functions: one says whether a trial stream is needed, the
// other makes the choice. The last fact is the trial's error text, empty when the server answered.
// The row with "USB Audio: hw:1,0" carries the error "ignored" and expects no trial: the saved
// name alone settles on PortAudio, and the error must not show up as the reason.
TEST(CapturePath, ChoiceForEachCase) {
  struct Case {
    const char* what;
    CapturePathFacts facts;
    bool trial;  // whether a trial record stream is needed to decide
    CapturePath path;
    const char* device;
    // A piece of text the choice's line must contain; empty means there must be no line at all.
    const char* line_has;
  };
  const Case cases[] = {
      {"normal start, server answers",
       {true, false, "", ""},
       true,
       CapturePath::PulseAudio,
       "pulse",
       "capturing through PulseAudio"},
      {"restart on pulse",
       {true, false, "pulse", ""},
       true,
       CapturePath::PulseAudio,
       "pulse",
       "(device \"pulse\")"},
      {"restart on default keeps its name",
       {true, false, "default", ""},
       true,
       CapturePath::PulseAudio,
       "default",
       "(device \"default\")"},
      {"server does not answer",
       {true, false, "", "Connection refused"},
       true,
       CapturePath::PortAudio,
       "",
       "could not open (Connection refused) - capturing through PortAudio"},
      {"restart on a card only PortAudio names",
       {true, false, "USB Audio: hw:1,0", "ignored"},
       false,
       CapturePath::PortAudio,
       "",
       "PortAudio from \"USB Audio: hw:1,0\""},
      {"operator asks for PortAudio",
       {true, true, "", ""},
       false,
       CapturePath::PortAudio,
       "",
       "HALVANE_CAPTURE=portaudio"},
      {"built without PulseAudio", {false, false, "", ""}, false, CapturePath::PortAudio, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(capture_path_needs_trial(c.facts), c.trial);
    const CapturePathChoice choice = choose_capture_path(c.facts);
    EXPECT_EQ(choice.path, c.path);
    EXPECT_EQ(choice.device, c.device);
    // An empty string is found in every string, so the search below would pass whatever the line
    // said. This branch demands an empty line instead.
    if (*c.line_has == '\0') {
      EXPECT_EQ(choice.line, "");
    } else {
      EXPECT_NE(choice.line.find(c.line_has), std::string::npos) << choice.line;
    }
  }
}

#ifdef HALVANE_HAVE_PULSE
// The PulseAudio path's device keeps the numbers the settings hold (PortAudio's), so discovery
// selects it there and saves the same indices again; indices out of range mean position 0.
TEST(CapturePath, PulseDeviceSitsAtTheSettingsIndices) {
  // The inputs are long long because a settings value may not fit an int. Each direction is judged
  // by itself: with 1LL << 40 and 4 the input falls back to 0 while the output stays at 4.
  const struct {
    long long input, output;
    int want_input, want_output;
  } cases[] = {{0, 0, 0, 0}, {3, 3, 3, 3},    {2, 7, 2, 7},
               {9, 1, 9, 1}, {-1, 300, 0, 0}, {1LL << 40, 4, 0, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.input) + "/" + std::to_string(c.output));
    CapturePathChoice choice;
    choice.path = CapturePath::PulseAudio;
    choice.device = "pulse";
    // The factory gets the same two indices as discover_devices below, so the device has to be
    // listed where the settings already point.
    auto system = audio_system_factory(choice, c.input, c.output)();
    test_support::CapturedStdout console;
    const DeviceDiscovery d = discover_devices(system->devices(), c.input, c.output);
    const std::string lines = console.take();
    EXPECT_NE(lines.find("pulse selected as audio input device\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("pulse selected as audio output device\n"), std::string::npos) << lines;
    // One name per list even when the two indices differ: for 2 and 7 the entry at 2 counts as an
    // input only and the one at 7 as an output only, otherwise "pulse" would be listed twice.
    EXPECT_EQ(d.input_devices, std::vector<std::string>{"pulse"});
    EXPECT_EQ(d.output_devices, std::vector<std::string>{"pulse"});
    EXPECT_EQ(d.input_device_index, c.want_input);
    EXPECT_EQ(d.output_device_index, c.want_output);
    // Other positions are refused without a connection to the server.
    EXPECT_THROW(system->open_capture(c.want_input + 1, c.want_output, 1, 2048), AudioError);
  }
}
#endif

}  // namespace
}  // namespace halvane
