// The status line into the browser pages: write(text) appends one line (ending in "\n") to the
// status view of every connected page. The program makes one StatusLine at start-up and hands
// it to those who write status lines (e-mail, the alert sequence); the web server is connected
// once it serves the pages, and until then lines go nowhere. Callable from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace halvane {

class StatusLine {
 public:
  using Sink = std::function<void(const std::string&)>;

  void write(const std::string& text) const;
  // Where the lines go from now on (the web server's push to the pages); empty: nowhere.
  void connect(Sink sink);
  // A writer's function that writes into this line; the line must outlive it.
  Sink writer() const {
    return [this](const std::string& text) { write(text); };
  }

 private:
  mutable std::mutex mutex_;
  Sink sink_;
};

}  // namespace halvane
