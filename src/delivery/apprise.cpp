/*
 * Delivers a page's title, body and optional attachment by one run of the apprise program per
 * send. The sender unpacks the JSON payload, merges the URLs from the current settings with those
 * of the tone set, and hands them to run_apprise, which puts them in a temporary file and names
 * that file on the command line. The settings are read again on each send. Standard exceptions end
 * as a failed outcome carrying their text, so a caller has one result to test.
 */
#include "delivery/apprise.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/curl_handle.h"
#include "base/fd_io.h"
#include "base/process.h"
#include "settings/settings.h"

namespace halvane {
namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// An owner-only file holding the URLs, one a line, removed with the object.
class UrlFile {
 public:
  explicit UrlFile(const std::vector<std::string>& urls) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/halvane-apprise-XXXXXX";
    // mkstemp fills in the X's in place, hence the writable data(), and creates the file readable
    // and writable by its owner alone.
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("cannot create a temporary file for apprise");
    std::string text;
    for (const std::string& url : urls) text += url + "\n";
    const bool written = write_fully(fd, text) == 0;
    ::close(fd);
    // The destructor does not run for an object whose constructor throws, so the file has to be
    // removed here.
    if (!written) {
      ::unlink(path_.c_str());
      throw std::runtime_error("cannot write the temporary file for apprise");
    }
  }
  ~UrlFile() { ::unlink(path_.c_str()); }
  UrlFile(const UrlFile&) = delete;
  UrlFile& operator=(const UrlFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::vector<std::string> split_notify_urls(const std::string& list) {
  std::vector<std::string> urls;
  std::size_t start = 0;
  while (start <= list.size()) {
    // Without a further comma the end is clamped to the list's size; start then becomes size + 1
    // and the loop ends after the last piece.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string piece = trim(list.substr(start, comma - start));
    if (!piece.empty()) {
      if (piece.find("://") == std::string::npos && !urls.empty()) {
        urls.back() += "," + piece;
      } else {
        urls.push_back(piece);
      }
    }
    start = comma + 1;
  }
  return urls;
}

bool program_found(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, colon - start);
    // An empty PATH entry means the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st {};
    // Directories usually carry the execute bit too, so access() alone would accept a directory of
    // that name.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    start = colon + 1;
  }
  return false;
}

nlohmann::json apprise_payload(const std::string& description, const std::string& title,
                               const std::string& body, const std::string& attach) {
  return {{"description", description}, {"title", title}, {"body", body}, {"attach", attach}};
}

std::vector<std::string> AppriseSender::urls_for(const std::string& description) const {
  std::vector<std::string> urls = split_notify_urls(current_settings()->notify_urls);
  if (tone_urls_) {
    for (std::string& url : split_notify_urls(tone_urls_(description))) {
      // The comparison is on the exact text, and it covers the tone set's URLs; repeats within the
      // settings' own list stay.
      if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
    }
  }
  return urls;
}

ChannelOutcome run_apprise(const std::vector<std::string>& urls, const std::string& title,
                           const std::string& body_text, const std::string& attach,
                           const std::string& program, double limit) {
  try {
    if (urls.empty()) return {true, ""};
    std::string peers;
    for (const std::string& url : urls) peers += (peers.empty() ? "" : ", ") + url_for_log(url);
    if (!program_found(program)) return {false, "apprise not found (for " + peers + ")"};

    // The object must outlive run_with_limit below, since apprise reads the file while it runs.
    const UrlFile file(urls);
    // apprise reads standard input for a missing body
    const std::string body = body_text.empty() ? std::string(" ") : body_text;
    std::vector<std::string> argv{program, "--title",  title,      "--body",
                                  body,    "--config", file.path()};
    if (!attach.empty()) {
      argv.push_back("--attach");
      argv.push_back(attach);
    }
    const int status = run_with_limit(argv, limit);
    if (status == -1) {
      // The cast prints a limit of 30.0 as "30" instead of "30.000000".
      return {false, "apprise to " + peers + " did not end within " +
                         std::to_string(static_cast<long long>(limit)) + " s"};
    }
    if (status != 0) {
      return {false,
              "apprise to " + peers + " failed (exit status " + std::to_string(status) + ")"};
    }
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, std::string("apprise: ") + e.what()};
  }
}

// value() throws when a field has another type than string or the payload is no object, and
// urls_for runs before run_apprise's own try block, so this method needs its own catch.
ChannelOutcome AppriseSender::send(const nlohmann::json& payload) const {
  try {
    return run_apprise(urls_for(payload.value("description", std::string())),
                       payload.value("title", std::string()), payload.value("body", std::string()),
                       payload.value("attach", std::string()), program_, limit_);
  } catch (const std::exception& e) {
    return {false, std::string("apprise: ") + e.what()};
  }
}

}  // namespace halvane
