/*
 * Parses with strtod_l() and one locale object, whose creation the static's guard limits to a
 * single thread.
 */
#include "base/c_locale.h"

#include <locale.h>
#include <stdlib.h>

namespace halvane {

double strtod_c_locale(const char* text, char** end) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) {
    *end = const_cast<char*>(text);
    return 0.0;
  }
  return ::strtod_l(text, end, c_locale);
}

}  // namespace halvane
