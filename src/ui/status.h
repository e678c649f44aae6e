// The status line into the browser pages: write_status_line(text) appends one line (ending in
// "\n") to the status view of every connected page. Callable from any thread. Until the pages
// are served the lines go to the registered sink, or nowhere.
#pragma once

#include <functional>
#include <string>

namespace halvane {

void write_status_line(const std::string& text);
void set_status_line_sink(std::function<void(const std::string&)> sink);

}  // namespace halvane
