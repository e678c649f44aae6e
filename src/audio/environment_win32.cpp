#include <windows.h>
// mmsystem.h needs the types windows.h declares.
#include <mmsystem.h>

#include "audio/environment.h"
#include "base/win32_text.h"

namespace halvane {

// The program talks to the Windows audio service only: there is no PulseAudio client of its
// own to set up.
PulseClientSetup configure_pulse_client() { return PulseClientSetup::NotUsed; }

// The recording devices the system offers, by name: the multimedia device list follows cards
// coming and going and is read without opening any of them.
std::string audio_environment_fingerprint() {
  std::string names;
  const UINT count = ::waveInGetNumDevs();
  for (UINT i = 0; i < count; ++i) {
    WAVEINCAPSW caps{};
    if (::waveInGetDevCapsW(i, &caps, sizeof caps) == MMSYSERR_NOERROR) {
      names += narrow(caps.szPname);
    }
    names += ';';
  }
  return names;
}

}  // namespace halvane
