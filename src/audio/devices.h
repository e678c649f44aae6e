// Choosing the audio devices, as pure logic over the device list of the first host API.
//
// Every device with input channels is listed as an input device, every device with output
// channels as an output device, each by its index in the list. The device named "pulse" is
// selected by name; only when no input device carries that name is a second pass made that
// selects "default" instead (and then also takes over the output selection). Where several
// devices share a name the later one wins, in the name maps and in the selection; the name
// lists keep every entry. Without a selection by name the indices from the settings are used,
// each moved to the smallest device index of its kind when it names no device of that kind.
// The selections are announced as console lines. No input device at all, or no output device,
// is an error (NoInputDevices, NoOutputDevices) that the caller reports.
//
// Start-up's discovery (discover_startup_devices) lists the devices and picks them, and returns
// what went wrong instead of reporting it: the error window and the console lines belong to the
// operator interface, and whether a problem ends the program to the start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio.h"

namespace halvane {

class NoInputDevices : public std::runtime_error {
 public:
  NoInputDevices() : std::runtime_error("no audio input devices found") {}
};

class NoOutputDevices : public std::runtime_error {
 public:
  NoOutputDevices() : std::runtime_error("no audio output devices found") {}
};

struct DeviceDiscovery {
  // Names in device order (duplicates kept).
  std::vector<std::string> input_devices;
  std::vector<std::string> output_devices;
  // Name -> device index (the later duplicate wins) and its inverse.
  std::map<std::string, int> input_device_indices;
  std::map<std::string, int> output_device_indices;
  std::map<int, std::string> inv_input_device_indices;
  std::map<int, std::string> inv_output_device_indices;
  // The indices to save in the settings, and the devices to open streams on (the same values).
  long long input_device_index = 0;
  long long output_device_index = 0;
  int input_device = 0;
  int output_device = 0;
  bool input_selected_by_name = false;
  bool output_selected_by_name = false;
};

// Builds the lists and picks the devices. `settings_input_index` and `settings_output_index`
// are the indices saved in the settings. Prints "<name> selected as audio input device",
// "<name> selected as audio output device" for each selection by name and "using audio device
// from config.cfg" when no input device was selected by name. Throws NoInputDevices when no
// device has input channels, else NoOutputDevices when none has output channels.
DeviceDiscovery discover_devices(const std::vector<AudioDeviceInfo>& devices,
                                 long long settings_input_index, long long settings_output_index);

// The lists and maps of a device list, selecting nothing and printing nothing: the numbering
// as it stands after the devices were listed again.
DeviceDiscovery list_devices(const std::vector<AudioDeviceInfo>& devices);

// What start-up's discovery ended with. In a program restarted in place every problem means
// waiting for its devices to come back; otherwise each but `none` ends the program.
enum class DeviceProblem {
  none,
  no_access,              // the audio library could not list the devices
  no_input_devices,       // NoInputDevices
  no_output_devices,      // NoOutputDevices
  restart_input_missing,  // the input a restarted program was using is not listed (yet)
  cannot_open,            // the capture stream could not be opened (found by the opener)
};

struct StartupDevices {
  DeviceProblem problem = DeviceProblem::none;
  // The lists as far as they were made; the selection to save in the settings when `none`.
  DeviceDiscovery devices;
};

// Lists the devices with `list` (its failure is traced as "audio device discovery") and picks
// them with discover_devices. A program restarted in place (non-empty `restart_input`) goes back
// on the devices it was using, found by name: the input named `restart_input`, and the output
// named `restart_output` when there is one (else the output picked as usual).
StartupDevices discover_startup_devices(const std::function<std::vector<AudioDeviceInfo>()>& list,
                                        long long settings_input_index,
                                        long long settings_output_index,
                                        const std::string& restart_input,
                                        const std::string& restart_output);

// The index of the last device called `name` that has input (or output) channels, or -1. The
// later of two devices with one name wins, as in the name maps.
int find_device(const std::vector<AudioDeviceInfo>& devices, const std::string& name, bool input);

// The samples of one channel of an interleaved two-channel read: "left" keeps the samples at
// even positions, "right" those at odd positions, any other name keeps all samples.
std::vector<int16_t> select_channel(const std::vector<int16_t>& samples,
                                    const std::string& channel);

}  // namespace halvane
