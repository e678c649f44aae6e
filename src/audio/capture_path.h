// Which library the capture stream goes through.
//
// Where PulseAudio is the sound server, capture goes through its own client library: one
// record stream on the server's default source, with fragments of one block, so the process
// wakes once per block. PortAudio is then not initialised for capture, so ALSA's devices are
// not probed (the probe loads every ALSA plugin, and some of those libraries are never
// unloaded); it is started only when a stream plays something out (audio alerts, live
// listening). The device list of that path holds one device, "pulse" (or "default" where a
// restarted program was capturing from "default"): the device that PortAudio's discovery
// selects by name whenever a PulseAudio server answers, so the selection is the one that
// discovery would have made. It sits at the positions the settings hold, so that the indices
// saved, which count PortAudio's devices, keep their meaning.
//
// PortAudio captures, as before, when the program is built without PulseAudio's client
// library, when HALVANE_CAPTURE=portaudio is set, when a restarted program was capturing from
// a device that only PortAudio names, and when no PulseAudio record stream can be opened (the
// console line says why).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "audio/audio.h"

namespace halvane {

enum class CapturePath { PulseAudio, PortAudio };

struct CapturePathFacts {
  bool pulse_built_in = false;
  // HALVANE_CAPTURE=portaudio.
  bool portaudio_asked = false;
  // The input device a restarted program was using ("" at a normal start).
  std::string remembered_input;
  // Why a PulseAudio record stream could not be opened ("" when it could). Found out only when
  // nothing else decides first.
  std::string pulse_error;
};

struct CapturePathChoice {
  CapturePath path = CapturePath::PortAudio;
  // The name of the one device of the PulseAudio path.
  std::string device;
  // The console line that reports the choice.
  std::string line;
};

// The choice for these facts; `pulse_error` is read only when nothing else decided first.
CapturePathChoice choose_capture_path(const CapturePathFacts& facts);

// True when the facts decide without a trial of PulseAudio (the trial opens a record stream).
bool capture_path_needs_trial(const CapturePathFacts& facts);

// Gathers the facts of this process and machine (a trial record stream when needed), chooses
// and prints the line.
CapturePathChoice choose_capture_path(const std::string& remembered_input);

// The library instances for a choice: PulseAudio's device at the settings' device indices, or
// PortAudio.
std::function<std::shared_ptr<AudioSystem>()> audio_system_factory(const CapturePathChoice& choice,
                                                                   long long input_index,
                                                                   long long output_index);

// The PulseAudio path's library instance. Its device list holds one device called `device`, as
// an input at `input_index` and an output at `output_index` (0 for an index below 0 or above
// 255), the other places empty: where the settings hold PortAudio's index of its "pulse" device
// (saved by the selection by name), the device keeps that number, and the settings page names
// it. Capture streams record from the server's default source; playback and duplex streams
// open through a PortAudio instance made at the first of them, on PortAudio's device of that
// name (else "default"). Only where the client library is built in.
std::shared_ptr<AudioSystem> make_pulse_system(const std::string& device, int input_index = 0,
                                               int output_index = 0);

// Opens and closes a PulseAudio record stream: "" when it opened, else the reason.
std::string try_pulse_capture();

}  // namespace halvane
