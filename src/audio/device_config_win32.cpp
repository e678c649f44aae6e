/*
 * Keeps the call available on Windows, where it does nothing.
 */
#include "audio/device_config.h"

namespace halvane {

void release_device_configuration() {}

}  // namespace halvane
