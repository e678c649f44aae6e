#include "audio/device_config.h"

#include <alsa/asoundlib.h>

#include "base/shared_library.h"

namespace halvane {
namespace {

// ALSA comes with PortAudio and is loaded beside it; the one ALSA function called is looked up
// when the first device listing is done.
struct AlsaApi {
  decltype(&::snd_config_update_free_global) config_update_free_global;
};

AlsaApi bind_alsa(const SharedLibrary* library) {
  return {HALVANE_BIND(library, snd_config_update_free_global)};
}

const AlsaApi& alsa() {
  static auto* library =
      new LibraryOnDemand<AlsaApi>("libasound.so.2", "capture through PortAudio", bind_alsa);
  return library->api();
}

}  // namespace

void release_device_configuration() {
  try {
    alsa().config_update_free_global();
  } catch (const LibraryError&) {
    // Only a saving of memory is lost; the console has said why.
  }
}

}  // namespace halvane
