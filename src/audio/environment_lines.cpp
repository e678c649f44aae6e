/*
 * Maps each outcome of configure_pulse_client() to a line of text, apart from the setup code, so
 * it needs no platform headers.
 */
#include "audio/environment.h"

namespace halvane {

std::string describe(PulseClientSetup setup) {
  switch (setup) {
    case PulseClientSetup::SharedMemoryOff:
      return "PulseAudio client shared memory is off for this process";
    case PulseClientSetup::LeftToOperator:
      return "PULSE_CLIENTCONFIG is set - PulseAudio client configuration left as it is";
    case PulseClientSetup::NotUsed:
      return "audio through the Windows audio service - no PulseAudio client to set up";
    case PulseClientSetup::Failed:
      // Failed shares the return below, which also covers any value outside the enumerators.
      break;
  }
  return "could not switch PulseAudio client shared memory off - audio server restarts may "
         "need the capture watchdog";
}

}  // namespace halvane
