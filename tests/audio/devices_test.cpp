/*
 * Runs device discovery on made-up device lists and checks which input and output it picks, what
 * it prints and how its name and index maps come out. A device's index is its position in the
 * list, so the order of the entries in a case decides the expected numbers. Most cases go through
 * a helper that captures the console around the call, so the printed lines can be compared
 * exactly. The later tests cover lists with no usable input or output, the start-up variant that
 * returns a problem value where plain discovery throws, and the splitting of interleaved samples
 * into channels.
 */
#include "audio/devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "support/capture_stdout.h"
#include "support/text.h"

namespace halvane {
namespace {

using test_support::CapturedStdout;
using test_support::lines_of;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct Outcome {
  DeviceDiscovery d;
  std::vector<std::string> lines;
};

// The capture has to exist before discovery runs, as the lines are printed during the call. An
// exception from discover_devices passes straight through to the caller, which the tests for
// missing devices rely on.
Outcome discover(const std::vector<AudioDeviceInfo>& devices, long long in, long long out) {
  CapturedStdout console;
  Outcome o;
  o.d = discover_devices(devices, in, out);
  o.lines = lines_of(console.take());
  return o;
}

// The two numbers are channel counts; 0 means the device cannot be used in that direction.
AudioDeviceInfo dev(const std::string& name, int in, int out) { return {name, in, out}; }

// The expected devices are positions in the full device list, not in the filtered name lists. In
// the row with devices "a" to "f", output 3 is "d", although "d" is third among the outputs "b",
// "c", "d".
struct Case {
  const char* what;
  std::vector<AudioDeviceInfo> devices;
  // Wider than int so that a row can hold a settings value such as 1LL << 40, which must be
  // rejected rather than cut down to some valid index.
  long long settings_in, settings_out;
  std::vector<std::string> inputs, outputs;
  int input_device, output_device;
  // True when the input was found as "pulse" or "default", false when it came from the settings;
  // the output does not affect it.
  bool by_name;
  std::vector<std::string> lines;
};

// Expected once, and only where the input comes from the settings. The first row takes just its
// output from them and expects no such line.
const std::string kUsing = "using audio device from config.cfg";

// "pulse" is looked for first, and "default" only if that gave no input. In the first row "pulse"
// gives input 1, so "default" is never tried for the output, and settings index 9, which names no
// device, moves to the smallest output, 0. In the row where "pulse" has outputs only, the first
// pass sets output 0, the second finds "default" at 1 with both directions, and output 0 is
// replaced by 1.
const Case kCases[] = {
    {"input-only pulse is taken, no second pass; output from the settings, moved to the smallest",
     {dev("HDA Intel: ALC (hw:0,0)", 2, 2), dev("pulse", 32, 0), dev("default", 32, 32)},
     5,
     9,
     {"HDA Intel: ALC (hw:0,0)", "pulse", "default"},
     {"HDA Intel: ALC (hw:0,0)", "default"},
     1,
     0,
     true,
     {"pulse selected as audio input device"}},
    {"an output index from the settings that names an output device is kept",
     {dev("HDA Intel: ALC (hw:0,0)", 2, 2), dev("pulse", 32, 0), dev("default", 32, 32)},
     5,
     2,
     {"HDA Intel: ALC (hw:0,0)", "pulse", "default"},
     {"HDA Intel: ALC (hw:0,0)", "default"},
     1,
     2,
     true,
     {"pulse selected as audio input device"}},
    {"default without pulse: second pass selects it for both, lists are not doubled",
     {dev("HDA Intel: ALC (hw:0,0)", 2, 2), dev("default", 32, 32)},
     0,
     0,
     {"HDA Intel: ALC (hw:0,0)", "default"},
     {"HDA Intel: ALC (hw:0,0)", "default"},
     1,
     1,
     true,
     {"default selected as audio input device", "default selected as audio output device"}},
    {"neither name: settings index 7 moves to the smallest input index",
     {dev("a", 1, 0), dev("b", 0, 2), dev("c", 2, 2), dev("d", 0, 1), dev("e", 0, 0),
      dev("f", 1, 0)},
     7,
     3,
     {"a", "c", "f"},
     {"b", "c", "d"},
     0,
     3,
     false,
     {kUsing}},
    {"neither name: valid settings indices are used",
     {dev("a", 1, 0), dev("b", 0, 2), dev("c", 2, 2), dev("d", 0, 1), dev("e", 0, 0),
      dev("f", 1, 0)},
     5,
     2,
     {"a", "c", "f"},
     {"b", "c", "d"},
     5,
     2,
     false,
     {kUsing}},
    {"settings indices out of int range or negative move to the smallest",
     {dev("x", 0, 1), dev("a", 1, 1)},
     1LL << 40,
     -1,
     {"a"},
     {"x", "a"},
     1,
     0,
     false,
     {kUsing}},
    {"duplicate names: the later one wins, the lists keep both",
     {dev("pulse", 2, 2), dev("pulse", 2, 2)},
     0,
     0,
     {"pulse", "pulse"},
     {"pulse", "pulse"},
     1,
     1,
     true,
     {"pulse selected as audio input device", "pulse selected as audio output device",
      "pulse selected as audio input device", "pulse selected as audio output device"}},
    {"a settings index of a hidden earlier duplicate is not a known index",
     {dev("x", 1, 1), dev("x", 1, 1), dev("y", 1, 1)},
     0,
     0,
     {"x", "x", "y"},
     {"x", "x", "y"},
     1,
     1,
     false,
     {kUsing}},
    {"an output default in the second pass replaces the first pass's output pulse",
     {dev("pulse", 0, 2), dev("default", 2, 2)},
     0,
     0,
     {"default"},
     {"pulse", "default"},
     1,
     1,
     true,
     {"pulse selected as audio output device", "default selected as audio input device",
      "default selected as audio output device"}},
    {"the first pass's output pulse stays when default has no output",
     {dev("pulse", 0, 2), dev("default", 2, 0)},
     0,
     0,
     {"default"},
     {"pulse"},
     1,
     0,
     true,
     {"pulse selected as audio output device", "default selected as audio input device"}},
};

TEST(DiscoverDevices, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Outcome o = discover(c.devices, c.settings_in, c.settings_out);
    EXPECT_THAT(o.d.input_devices, ElementsAreArray(c.inputs));
    EXPECT_THAT(o.d.output_devices, ElementsAreArray(c.outputs));
    EXPECT_EQ(o.d.input_device, c.input_device);
    EXPECT_EQ(o.d.output_device, c.output_device);
    // The index fields must follow the final choice, not the settings value passed in: a settings
    // input of 7 that moved to 0 has to read 0 here too.
    EXPECT_EQ(o.d.input_device_index, c.input_device);
    EXPECT_EQ(o.d.output_device_index, c.output_device);
    EXPECT_EQ(o.d.input_selected_by_name, c.by_name);
    EXPECT_THAT(o.lines, ElementsAreArray(c.lines));
    // The maps are inverses of each other and every chosen device is a key.
    for (const auto& [name, index] : o.d.input_device_indices)
      EXPECT_EQ(o.d.inv_input_device_indices.at(index), name);
    for (const auto& [name, index] : o.d.output_device_indices)
      EXPECT_EQ(o.d.inv_output_device_indices.at(index), name);
    EXPECT_EQ(o.d.inv_input_device_indices.count(o.d.input_device), 1u);
    EXPECT_EQ(o.d.inv_output_device_indices.count(o.d.output_device), 1u);
  }
}

// A name can hold one index, so "x" at 1 overwrites "x" at 0, and 0 disappears from the inverse
// map as well. That is why a settings index of 0 counts as unknown for this list and moves to 1.
TEST(DiscoverDevices, DuplicateNamesMapToTheLaterIndex) {
  Outcome o = discover({dev("x", 1, 1), dev("x", 1, 1), dev("y", 1, 1)}, 0, 0);
  EXPECT_EQ(o.d.input_device_indices, (std::map<std::string, int>{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(o.d.inv_input_device_indices, (std::map<int, std::string>{{1, "x"}, {2, "y"}}));
  EXPECT_EQ(o.d.inv_output_device_indices, (std::map<int, std::string>{{1, "x"}, {2, "y"}}));
}

// A preferred name does not make up for a missing direction: "default" without inputs and "pulse"
// without outputs still end in an exception.
TEST(DiscoverDevices, MissingInputOrOutputDevices) {
  EXPECT_THROW(discover({}, 0, 0), NoInputDevices);
  EXPECT_THROW(discover({dev("default", 0, 2), dev("hw", 0, 2)}, 0, 0), NoInputDevices);
  EXPECT_THROW(discover({dev("pulse", 2, 0), dev("hw", 1, 0)}, 0, 0), NoOutputDevices);
  // No input is reported first when both are missing.
  EXPECT_THROW(discover({dev("e", 0, 0)}, 0, 0), NoInputDevices);
}

// Start-up's discovery: the problem it reports instead of ending, and a restarted program back
// on its devices by name.
TEST(DiscoverStartupDevices, ProblemsAndRestartedPrograms) {
  const std::vector<AudioDeviceInfo> station = {dev("HDA", 2, 2), dev("pulse", 32, 32),
                                                dev("USB", 1, 0)};
  // The returned function keeps its own copy of the list, so it can be called long after the
  // argument is gone. Start-up discovery takes a function instead of a list so that a failing
  // audio library throws inside it, where the failure can become a problem value.
  auto listed = [](std::vector<AudioDeviceInfo> devices) { return [devices] { return devices; }; };
  const std::function<std::vector<AudioDeviceInfo>()> broken =
      []() -> std::vector<AudioDeviceInfo> { throw std::runtime_error("PortAudio: host error"); };
  struct StartCase {
    const char* what;
    std::function<std::vector<AudioDeviceInfo>()> list;
    // Both are empty on a normal start.
    std::string restart_in, restart_out;
    DeviceProblem problem;
    std::size_t inputs_listed;
    int input, output;
  };
  // The two restart names are not treated alike. A missing output is tolerated and the usual pick,
  // 1, stays. A missing input is a problem, and then the output name is not applied either: with
  // "gone" and "HDA" the output remains 1, although "HDA" is listed at 0.
  const StartCase cases[] = {
      {"a normal start picks as discover_devices does", listed(station), "", "",
       DeviceProblem::none, 3, 1, 1},
      {"the audio library fails", broken, "", "", DeviceProblem::no_access, 0, 0, 0},
      {"no input device", listed({dev("out", 0, 2)}), "", "", DeviceProblem::no_input_devices, 0, 0,
       0},
      {"no output device", listed({dev("in", 2, 0)}), "", "", DeviceProblem::no_output_devices, 0,
       0, 0},
      {"restarted: both devices by name, over the names discover_devices picks", listed(station),
       "USB", "HDA", DeviceProblem::none, 3, 2, 0},
      {"restarted: an output no longer listed keeps the one picked as usual", listed(station),
       "USB", "gone", DeviceProblem::none, 3, 2, 1},
      {"restarted: the input is not back yet; the lists are kept", listed(station), "gone", "HDA",
       DeviceProblem::restart_input_missing, 3, 1, 1},
      {"restarted: an output-only device of that name is no input", listed(station), "HDA:out", "",
       DeviceProblem::restart_input_missing, 3, 1, 1},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.what);
    CapturedStdout console;
    // The settings indices 5 and 9 lie outside the three station devices, so a result of 1 comes
    // from "pulse", and 2 or 0 can only come from the restart names.
    const StartupDevices found =
        discover_startup_devices(c.list, 5, 9, c.restart_in, c.restart_out);
    const std::string lines = console.take();
    EXPECT_EQ(found.problem, c.problem);
    EXPECT_EQ(found.devices.input_devices.size(), c.inputs_listed);
    EXPECT_EQ(found.devices.input_device, c.input);
    EXPECT_EQ(found.devices.output_device, c.output);
    if (c.problem == DeviceProblem::none) {
      EXPECT_EQ(found.devices.input_device_index, c.input);
      EXPECT_EQ(found.devices.output_device_index, c.output);
    }
    // Compares two truths, so the message must appear when the library fails and must be absent in
    // all other cases, including those with no input or no output device.
    EXPECT_EQ(lines.find("audio device discovery") != std::string::npos,
              c.problem == DeviceProblem::no_access)
        << lines;
  }
}

// Left takes the even positions and right the odd ones. Five samples leave the last frame without
// a right half, so right gets two samples and left three.
TEST(SelectChannel, SplitsInterleavedSamples) {
  const std::vector<int16_t> s = {1, -2, 3, -4, 5};
  EXPECT_THAT(select_channel(s, "left"), ElementsAre(1, 3, 5));
  EXPECT_THAT(select_channel(s, "right"), ElementsAre(-2, -4));
  // Anything but the exact lower-case "left" or "right" returns the samples unchanged, which is
  // why "Left" gives all five.
  EXPECT_THAT(select_channel(s, "mono"), ElementsAreArray(s));
  EXPECT_THAT(select_channel(s, ""), ElementsAreArray(s));
  EXPECT_THAT(select_channel(s, "Left"), ElementsAreArray(s));
  // Right starts at the second sample, which an empty block does not have; the result must simply
  // be empty.
  EXPECT_TRUE(select_channel({}, "right").empty());
}

}  // namespace
}  // namespace halvane
