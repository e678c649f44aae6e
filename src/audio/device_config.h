// The system audio layer's cached device configuration beside PortAudio. Listing the devices
// makes ALSA (Linux) read its configuration and load the plugin libraries of every PCM it
// defines; it keeps them until the configuration is freed. Windows' audio layer keeps nothing of
// the kind in the process, so there it is nothing to do.
#pragma once

namespace halvane {

// Frees the configuration the last device listing read. Open streams keep their own plugin,
// and the next listing or open reads the configuration again.
void release_device_configuration();

}  // namespace halvane
