// Which library the capture stream goes through.
//
// Where PulseAudio is the sound server, capture goes through its own client library: one
// record stream on the server's default source, with fragments of one block, so the process
// wakes once per block. PortAudio is then not initialised for capture, so ALSA's devices are
// not probed (the probe loads every ALSA plugin, and some of those libraries are never
// unloaded); it is started only when a stream plays something out (audio alerts, live
// listening). The device list of that path holds one device, "pulse" (or "default" where a
// restarted program was capturing from "default"), with input and output: the device that
// PortAudio's discovery selects by name whenever a PulseAudio server answers, so the
// selection is the one that discovery would have made and the settings' device indices,
// which count PortAudio's devices, are left as they are.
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

// The library instances for a choice: PulseAudio's device, or PortAudio.
std::function<std::shared_ptr<AudioSystem>()> audio_system_factory(const CapturePathChoice& choice);

// The PulseAudio path's library instance: its device list is one device called `device`;
// capture streams record from the server's default source; playback and duplex streams open
// through a PortAudio instance made at the first of them, on PortAudio's device of that name
// (else "default"). Only where the client library is built in.
std::shared_ptr<AudioSystem> make_pulse_system(const std::string& device);

// Opens and closes a PulseAudio record stream: "" when it opened, else the reason.
std::string try_pulse_capture();

}  // namespace halvane
