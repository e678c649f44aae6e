// Start-up of the pages: the folder they are served from, the web server started (a failed
// start is tried once more) and, unless the station runs headless, the pages opened in a
// Chromium-based browser window on a thread of its own (the first browser found; none found is
// a console line with the address). A server that cannot start costs the pages only: the
// console says so and detection goes on.
#pragma once

#include <memory>
#include <string>

#include "ui/web_server.h"

namespace halvane {

// ./gui in the working directory when there is one (a build tree, an operator's own copy),
// else the folder installed beside the program (<prefix>/share/halvane/gui).
std::string pages_folder();

// The started server, or null when it could not be started.
std::unique_ptr<WebServer> start_web_server(const WebServerOptions& options, const CallTable& calls,
                                            bool open_window);

}  // namespace halvane
