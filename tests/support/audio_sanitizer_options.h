// Sanitizer settings for test programs that use the real audio libraries (PortAudio, ALSA,
// PulseAudio). It defines the sanitizer's hook functions, so include it in exactly one source
// file of such a program.
//
// The audio libraries keep some allocations to the end. Some of them are made in ALSA plugins
// that are unloaded before the leak check, so only a full unwind reaches a library that the
// suppressions can name.
#pragma once

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libasound\nleak:libpulse\nleak:libportaudio\nleak:libjack\nleak:libdbus\n";
}
