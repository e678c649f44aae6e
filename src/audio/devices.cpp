/*
 * Turns the library's device list into names, index maps and a selection of input and output.
 * list_devices() builds the maps, discover_devices() adds the choice by name or from the settings,
 * and discover_startup_devices() wraps that, turning exceptions into a problem code and letting
 * the names of a restarted program override the choice. An index here is the position in the list
 * passed in, so it holds only for that listing. Where two devices share a name, the later one wins
 * throughout.
 */
#include "audio/devices.h"

#include <limits>

#include "base/log.h"
#include "base/trace.h"

namespace halvane {
namespace {

std::map<int, std::string> inverse(const std::map<std::string, int>& by_name) {
  std::map<int, std::string> by_index;
  for (const auto& [name, index] : by_name) by_index[index] = name;
  return by_index;
}

// One pass over the device list, selecting the devices called `wanted`; the later of two
// devices with that name wins.
void select_by_name(const std::vector<AudioDeviceInfo>& devices, const std::string& wanted,
                    DeviceDiscovery& d) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const AudioDeviceInfo& dev = devices[i];
    const int index = static_cast<int>(i);
    if (dev.name != wanted) continue;
    if (dev.max_input_channels > 0) {
      d.input_device = index;
      d.input_device_index = index;
      d.input_selected_by_name = true;
      say(dev.name + " selected as audio input device");
    }
    if (dev.max_output_channels > 0) {
      d.output_device = index;
      d.output_device_index = index;
      d.output_selected_by_name = true;
      say(dev.name + " selected as audio output device");
    }
  }
}

// An index that names no device of its kind moves to the smallest index of that kind.
long long known_index(long long index, const std::map<int, std::string>& inv) {
  // The range test comes before the cast, since a saved 4294967296 would otherwise narrow to 0 and
  // could pass as a real device.
  if (index >= std::numeric_limits<int>::min() && index <= std::numeric_limits<int>::max() &&
      inv.count(static_cast<int>(index)) != 0) {
    return index;
  }
  // The map is ordered, so its first key is the smallest index. It must not be empty;
  // discover_devices() throws before calling this if it is.
  return inv.begin()->first;
}

}  // namespace

DeviceDiscovery discover_devices(const std::vector<AudioDeviceInfo>& devices,
                                 long long settings_input_index, long long settings_output_index) {
  DeviceDiscovery d = list_devices(devices);
  d.input_device_index = settings_input_index;
  d.output_device_index = settings_output_index;

  select_by_name(devices, "pulse", d);
  // Only a missing "pulse" input leads to the second pass, but that pass may also replace an
  // output already taken from "pulse".
  if (!d.input_selected_by_name) select_by_name(devices, "default", d);

  if (d.input_devices.empty()) throw NoInputDevices();
  if (d.output_devices.empty()) throw NoOutputDevices();

  // The inverse maps hold one index per name. With inputs called "USB" at 1 and 3 only 3 is known,
  // so a saved 1 moves to the smallest known index.
  d.input_device_index = known_index(d.input_device_index, d.inv_input_device_indices);
  d.output_device_index = known_index(d.output_device_index, d.inv_output_device_indices);
  if (!d.input_selected_by_name) say("using audio device from config.cfg");

  d.input_device = static_cast<int>(d.input_device_index);
  d.output_device = static_cast<int>(d.output_device_index);
  return d;
}

DeviceDiscovery list_devices(const std::vector<AudioDeviceInfo>& devices) {
  DeviceDiscovery d;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const AudioDeviceInfo& dev = devices[i];
    const int index = static_cast<int>(i);
    if (dev.max_input_channels > 0) {
      d.input_devices.push_back(dev.name);
      // A repeated name overwrites the earlier index here, while the list of names above keeps
      // both entries.
      d.input_device_indices[dev.name] = index;
    }
    if (dev.max_output_channels > 0) {
      d.output_devices.push_back(dev.name);
      d.output_device_indices[dev.name] = index;
    }
  }
  d.inv_input_device_indices = inverse(d.input_device_indices);
  d.inv_output_device_indices = inverse(d.output_device_indices);
  return d;
}

int find_device(const std::vector<AudioDeviceInfo>& devices, const std::string& name, bool input) {
  // Counts down so that the last match is found first, in agreement with the maps. The decrement
  // sits in the condition because the index is unsigned: the body sees size - 1 down to 0, and an
  // empty list is skipped.
  for (std::size_t i = devices.size(); i-- > 0;) {
    const AudioDeviceInfo& dev = devices[i];
    if (dev.name == name && (input ? dev.max_input_channels : dev.max_output_channels) > 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

StartupDevices discover_startup_devices(const std::function<std::vector<AudioDeviceInfo>()>& list,
                                        long long settings_input_index,
                                        long long settings_output_index,
                                        const std::string& restart_input,
                                        const std::string& restart_output) {
  StartupDevices found;
  std::vector<AudioDeviceInfo> devices;
  try {
    // Any standard exception from the listing is reported as no access, before discovery is tried.
    devices = list();
  } catch (const std::exception& e) {
    print_trace("audio device discovery", e);
    found.problem = DeviceProblem::no_access;
    return found;
  }
  try {
    found.devices = discover_devices(devices, settings_input_index, settings_output_index);
  } catch (const NoInputDevices&) {
    found.problem = DeviceProblem::no_input_devices;
    return found;
  } catch (const NoOutputDevices&) {
    found.problem = DeviceProblem::no_output_devices;
    return found;
  }
  // An empty name means a normal start, and then restart_output is not looked at either.
  if (!restart_input.empty()) {
    const int input = find_device(devices, restart_input, true);
    if (input < 0) {
      found.problem = DeviceProblem::restart_input_missing;
      return found;
    }
    found.devices.input_device = input;
    found.devices.input_device_index = input;
    // A missing output is no problem at a restart: the one that discovery chose stays.
    if (const int output = find_device(devices, restart_output, false); output >= 0) {
      found.devices.output_device = output;
      found.devices.output_device_index = output;
    }
  }
  return found;
}

// Picks one side of interleaved stereo: from 10, 20, 30, 40 "left" gives 10, 30 and "right" gives
// 20, 40. Any other value returns the samples unchanged, and the caller must pass two-channel data
// for the sides to mean anything.
std::vector<int16_t> select_channel(const std::vector<int16_t>& samples,
                                    const std::string& channel) {
  std::size_t first;
  if (channel == "left") {
    first = 0;
  } else if (channel == "right") {
    first = 1;
  } else {
    return samples;
  }
  std::vector<int16_t> out;
  // The extra place covers an odd count: of 5 samples "left" takes 3, which is 5 / 2 + 1.
  out.reserve(samples.size() / 2 + 1);
  for (std::size_t i = first; i < samples.size(); i += 2) out.push_back(samples[i]);
  return out;
}

}  // namespace halvane
