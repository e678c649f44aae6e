// Writing a whole buffer to a file descriptor: retried after interruptions and short writes.
#pragma once

#include <string_view>

namespace halvane {

// Returns 0 when everything was written, else the errno of the failure.
int write_fully(int fd, std::string_view text);

}  // namespace halvane
