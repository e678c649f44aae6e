// The remote tone file: tone sets fetched from a URL at every tone reload.
//
// When remote.cfg (first section: URL, optional Proxy and key) is in the working directory, a
// reload fetches the URL (GET, 5 s time-out, server certificate verified against the system's
// trust store) into the scratch file "temp", deciphers it when a key is set (DES-ECB, NUL bytes
// removed afterwards), warns once per section header that occurs twice, parses it and puts it
// in place of tones.cfg in one step (write_file_atomically: tones.cfg is never missing, nor
// partly written, at any moment), then removes "temp". The result is one of three:
//   - nullopt: the remote source is not configured or could not be used (no remote.cfg, no
//     URL, fetch failed, a body over 1 MB, "temp" is not text, a file without a single tone
//     set): the caller reads the local tones.cfg, which still holds the last good file;
//   - a throw: the file was fetched but does not parse: the load fails, tones.cfg stays;
//   - the parsed file: tones.cfg now holds it as plain text, below the remote-origin line.
// The remote-origin line is the first line of every tones.cfg that a remote source wrote (this
// fetch and the responder-service sync): the tone loader takes the sets of such a file as
// remote, so their commands stay remote after a restart or when a later fetch falls back to
// the local file; a file saved locally (the tone editor, an editor by hand) lacks the line.
// A Proxy value becomes the proxy for http URLs of every later fetch in this process (https
// goes direct), until another Proxy value replaces it; before one is set the fetch follows
// libcurl's defaults (the proxy environment variables). Calls are serialised process-wide, so
// two reloads never share "temp". The key never reaches the log.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/ini.h"

namespace halvane {

class Clock;

// The URL fetch, behind an interface so the branch's logic can be exercised without a network.
class UrlFetcher {
 public:
  virtual ~UrlFetcher() = default;
  // From now on http URLs go through `proxy` (scheme, host and port); https URLs go direct.
  virtual void set_http_proxy(const std::string& proxy) = 0;
  // The whole body of a GET. Throws on any failure: no connection, time-out, an HTTP error
  // status; RemoteFileTooLarge as soon as the body grows beyond `max_bytes`.
  virtual std::string get(const std::string& url, double timeout_seconds,
                          std::size_t max_bytes) = 0;
};

class RemoteFileTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The libcurl fetcher of the process, whose proxy is process-wide; make_curl_fetcher() gives
// one with a proxy of its own (tests).
UrlFetcher& curl_fetcher();
std::unique_ptr<UrlFetcher> make_curl_fetcher();

struct RemoteToneFile {
  std::vector<std::string> sections;
  IniDocument document;
};

struct RemoteToneOptions {
  std::string dir = ".";          // holds remote.cfg, temp and tones.cfg
  UrlFetcher* fetcher = nullptr;  // nullptr: curl_fetcher()
  const Clock* clock = nullptr;   // nullptr: system_clock()
  // A warning (title, text in desktop mode, console line); nullptr: the console line is said.
  std::function<void(const std::string&, const std::string&, const std::string&)> warn;
};

constexpr double kRemoteFetchTimeout = 5.0;
// The largest remote tone file taken (a tone file of hundreds of sets is a few tens of kB).
constexpr std::size_t kRemoteFileLimit = 1024 * 1024;

// The first line of a tone file that a remote source wrote, and the text with it in front (a
// leading byte-order mark of `text` is dropped, so the parser still sees the sections).
extern const char* const kRemoteOriginLine;
std::string with_remote_origin(const std::string& text);
// Whether `text` opens with the remote-origin line.
bool has_remote_origin(const std::string& text);

std::optional<RemoteToneFile> read_remote_tone_file(const RemoteToneOptions& options);

}  // namespace halvane
