// Reading a number the way the C locale writes it, whatever locale the process runs in: the
// decimal point is always '.', never the station's own separator. One C locale object is made
// on first use and kept for the life of the process.
#pragma once

namespace halvane {

// strtod() in the C locale: the same text it accepts, overflow giving an infinity and underflow
// zero. `*end` points past the last character read. Returns 0 with `*end == text` when the
// C locale cannot be made.
double strtod_c_locale(const char* text, char** end);

}  // namespace halvane
