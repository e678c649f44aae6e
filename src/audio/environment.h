// What the audio libraries see of the machine, and how they are set up for this program.
//
// The PulseAudio client library, reached through PortAudio's ALSA "pulse" device, can deadlock
// in its shared-memory teardown when the server goes away while audio flows: a blocking read
// then never returns. configure_pulse_client() turns the client's shared memory off for this
// process before any audio library starts: it hands libpulse a client configuration (held in
// memory, not on disk) that includes the file libpulse would have read anyway and then switches
// shared memory and memfd off. An operator's own PULSE_CLIENTCONFIG is left as it is.
//
// audio_environment_fingerprint() sums up, cheaply (file status only, no connection), what
// decides which audio devices exist: the PulseAudio server sockets (a restarted server makes a
// new socket) and the ALSA sound cards. Capture recovery lists the devices afresh only when it
// changes, since every fresh listing costs memory that the audio libraries never give back.
//
// On Windows the program reaches the audio devices through the Windows audio service:
// configure_pulse_client() has nothing to do (NotUsed), and the fingerprint is the names of the
// recording devices in the multimedia device list.
#pragma once

#include <string>

namespace halvane {

enum class PulseClientSetup { SharedMemoryOff, LeftToOperator, Failed, NotUsed };

// Call once at start-up, before any thread or audio library starts (it sets an environment
// variable of the process).
PulseClientSetup configure_pulse_client();

// The console line that says what configure_pulse_client() did.
std::string describe(PulseClientSetup setup);

std::string audio_environment_fingerprint();

}  // namespace halvane
