// The name this machine goes by on the network, for texts that name the station when the
// operator has given it no name of its own.
#pragma once

#include <string>

namespace halvane {

// The host name (UTF-8), or an empty text when the system cannot tell it.
std::string host_name();

}  // namespace halvane
