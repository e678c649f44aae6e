#include "ui/gui_start.h"

#include <filesystem>

#include "base/log.h"
#include "base/own_program.h"
#include "base/path_text.h"
#include "base/process.h"
#include "base/trace.h"
#include "base/workers.h"

namespace halvane {
namespace {

// The browser runs as long as its window is open; its thread ends with it or with the process.
WorkerSet& browser_windows() {
  static auto* workers = new WorkerSet("browser window");
  return *workers;
}

void open_browser_window(const std::string& url) {
  try {
    browser_windows().start("browser window", [url] {
      for (const char* browser : {"chromium", "chromium-browser", "google-chrome"}) {
        try {
          system_launcher().run({browser, "--app=" + url});
          return;
        } catch (const ProcessError&) {
          // not installed: the next one
        }
      }
      say("No Chromium-based browser found - open " + url + " in any browser");
    });
  } catch (const std::exception& e) {
    print_trace("opening the GUI window", e);
  }
}

}  // namespace

std::string pages_folder() {
  std::error_code ec;
  if (std::filesystem::is_directory("gui", ec)) return "gui";
  const auto installed = installed_files_folder();
  if (!installed.empty() && std::filesystem::is_directory(installed / "gui", ec)) {
    return path_text(installed / "gui");
  }
  return "gui";
}

std::unique_ptr<WebServer> start_web_server(const WebServerOptions& options, const CallTable& calls,
                                            bool open_window) {
  auto server = std::make_unique<WebServer>(options, calls);
  // A start that fails is tried once more; the window is opened apart from the server, so the
  // second try differs only in that no window opens.
  bool started = false;
  for (int attempt = 0; attempt < 2 && !started; ++attempt) {
    try {
      server->start();
      started = true;
    } catch (const std::exception& e) {
      print_trace("starting the GUI server", e);
    }
  }
  if (!started) {
    say(Severity::warning,
        "The GUI server could not be started - the pages are not available; detection goes on");
    return nullptr;
  }
  if (open_window) {
    open_browser_window("http://localhost:" + std::to_string(options.port) + "/index.html");
  }
  return server;
}

}  // namespace halvane
