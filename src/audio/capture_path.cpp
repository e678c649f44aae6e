/*
 * Decides between PulseAudio and PortAudio for capture and turns the decision into a factory of
 * library instances. The overload taking a name gathers the facts, runs a trial stream if they
 * leave the question open, and passes them to the overload that only weighs facts and words the
 * console line. audio_system_factory() then binds the chosen device and positions.
 */
#include "audio/capture_path.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/log.h"

namespace halvane {
namespace {

bool pulse_name(const std::string& name) { return name == "pulse" || name == "default"; }

std::string capture_setting() {
  const char* value = std::getenv("HALVANE_CAPTURE");
  return value != nullptr ? value : "";
}

}  // namespace

// True when only a trial can settle the choice. A remembered "pulse" or "default" still qualifies;
// any other remembered name is left to PortAudio.
bool capture_path_needs_trial(const CapturePathFacts& facts) {
  return facts.pulse_built_in && !facts.portaudio_asked &&
         (facts.remembered_input.empty() || pulse_name(facts.remembered_input));
}

// The choice starts as PortAudio, so each early return keeps that path. Without PulseAudio built
// in the line stays empty and nothing is printed.
CapturePathChoice choose_capture_path(const CapturePathFacts& facts) {
  CapturePathChoice choice;
  if (!facts.pulse_built_in) return choice;
  if (facts.portaudio_asked) {
    choice.line = "HALVANE_CAPTURE=portaudio - capturing through PortAudio";
    return choice;
  }
  if (!capture_path_needs_trial(facts)) {
    choice.line = "capturing through PortAudio from \"" + facts.remembered_input + "\"";
    return choice;
  }
  if (!facts.pulse_error.empty()) {
    choice.line = "PulseAudio capture could not open (" + facts.pulse_error +
                  ") - capturing through PortAudio";
    return choice;
  }
  choice.path = CapturePath::PulseAudio;
  choice.device = facts.remembered_input.empty() ? "pulse" : facts.remembered_input;
  choice.line =
      "capturing through PulseAudio from the default source (device \"" + choice.device + "\")";
  return choice;
}

CapturePathChoice choose_capture_path(const std::string& remembered_input) {
  CapturePathFacts facts;
#ifdef HALVANE_HAVE_PULSE
  facts.pulse_built_in = true;
#endif
  facts.portaudio_asked = capture_setting() == "portaudio";
  facts.remembered_input = remembered_input;
#ifdef HALVANE_HAVE_PULSE
  // The trial opens a real record stream, so it runs only when its result can matter.
  if (capture_path_needs_trial(facts)) facts.pulse_error = try_pulse_capture();
#endif
  CapturePathChoice choice = choose_capture_path(facts);
  if (!choice.line.empty()) say(choice.line);
  return choice;
}

std::function<std::shared_ptr<AudioSystem>()> audio_system_factory(const CapturePathChoice& choice,
                                                                   long long input_index,
                                                                   long long output_index) {
#ifdef HALVANE_HAVE_PULSE
  if (choice.path == CapturePath::PulseAudio) {
    // Any index out of the device's range means position 0 there.
    auto index = [](long long i) { return static_cast<int>(std::clamp(i, -1LL, 256LL)); };
    // Clamping comes before the narrowing: 300 becomes 256, still out of range, while a plain cast
    // would turn 4294967297 into a valid 1. The returned factory holds its own copies and does not
    // depend on the choice staying alive.
    return [device = choice.device, in = index(input_index), out = index(output_index)] {
      return make_pulse_system(device, in, out);
    };
  }
#else
  (void)choice;
  (void)input_index;
  (void)output_index;
#endif
  return make_portaudio_system;
}

}  // namespace halvane
