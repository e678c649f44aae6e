/*
 * Parses with the Windows runtime's _strtod_l() and one locale object, made under the static's
 * guard.
 */
#include <locale.h>
#include <stdlib.h>

#include "base/c_locale.h"

namespace halvane {

double strtod_c_locale(const char* text, char** end) {
  static const _locale_t c_locale = ::_create_locale(LC_ALL, "C");
  if (c_locale == nullptr) {
    *end = const_cast<char*>(text);
    return 0.0;
  }
  return ::_strtod_l(text, end, c_locale);
}

}  // namespace halvane
