/*
 * Returns what gethostname reports, ended by the array's spare zero byte.
 */
#include "base/host_name.h"

#include <unistd.h>

namespace halvane {

std::string host_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace halvane
