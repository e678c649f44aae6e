#include "audio/device_config.h"

#include <alsa/asoundlib.h>

namespace halvane {

void release_device_configuration() { snd_config_update_free_global(); }

}  // namespace halvane
