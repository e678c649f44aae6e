#include "settings/remote_tones.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/curl_handle.h"
#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"
#include "settings/tone_cipher.h"

namespace halvane {
namespace {

constexpr const char* kWarningTitle = "tones.cfg warning";

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno != 0 ? errno : ENOENT, std::generic_category(),
                            "cannot read '" + path + "'");
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path);
  return bytes.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(),
                            "cannot write '" + path + "'");
  }
}

// Whether the bytes are UTF-8 text (the platform's text encoding).
bool is_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    int more = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= text.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(more) + 1;
  }
  return true;
}

struct Body {
  std::string bytes;
  std::size_t limit = 0;
  bool too_large = false;
};

// Appends a chunk; a body that grows beyond its limit ends the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->bytes.size() + size * count > body->limit) {
    body->too_large = true;
    return 0;
  }
  body->bytes.append(data, size * count);
  return size * count;
}

RemoteFileTooLarge too_large(std::size_t limit) {
  return RemoteFileTooLarge("the body is larger than " + std::to_string(limit) + " bytes");
}

class CurlFetcher : public UrlFetcher {
 public:
  void set_http_proxy(const std::string& proxy) override {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy_ = proxy;
  }

  std::string get(const std::string& url, double timeout_seconds, std::size_t max_bytes) override {
    std::optional<std::string> proxy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      proxy = proxy_;
    }
    CurlEasy curl;
    Body body;
    body.limit = max_bytes;
    CURL* h = curl.get();
    curl_api().easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_api().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_api().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_seconds * 1000));
    curl_api().easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_api().easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_api().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_api().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_api().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // A declared length over the limit is refused before the body comes.
    curl_api().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    if (proxy) {
      // The proxy serves http only: for an https URL (or a redirect to one) none is used.
      const bool https = url.rfind("https:", 0) == 0 || url.rfind("HTTPS:", 0) == 0;
      curl_api().easy_setopt(h, CURLOPT_PROXY, https ? "" : proxy->c_str());
      if (!https) curl_api().easy_setopt(h, CURLOPT_NOPROXY, "");
    }
    curl_api().easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_api().easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_api().easy_perform(h);
    if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      throw too_large(max_bytes);
    }
    if (rc != CURLE_OK) {
      long status = 0;
      curl_api().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      std::string why = curl_api().easy_strerror(rc);
      if (rc == CURLE_HTTP_RETURNED_ERROR) why += " (HTTP " + std::to_string(status) + ")";
      throw std::runtime_error("fetching " + url_for_log(url) + " failed: " + why);
    }
    return std::move(body.bytes);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> proxy_;
};

// A value of remote.cfg; one that the reader refuses (a lone '%') counts as absent.
std::string optional_value(const IniDocument& doc, const std::string& section,
                           const std::string& key) {
  try {
    return doc.get(section, key).value_or("");
  } catch (const IniError&) {
    return "";
  }
}

// tones.cfg is replaced in one step and never removed first, so that a station stopped in
// between (a power cut, a crash) finds a whole tones.cfg at its next start: the old one or the
// new one. A first run has none to replace, and says so with the line it always printed. On
// success temp goes, as a rename would have taken it; on a failure it stays.
void replace_tone_file(const std::string& temp, const std::string& tones, std::string_view text) {
  std::error_code missing;
  if (!std::filesystem::exists(tones, missing)) {
    print_trace("deleting tones.cfg",
                std::system_error(missing ? missing.value() : ENOENT, std::generic_category(),
                                  "cannot remove " + tones));
    say(Severity::warning,
        "could note delete tones.cfg - insufficient permissions, in use, or it may not have "
        "existed");
  }
  if (const auto failure = write_file_atomically(tones, text)) {
    print_trace("renaming temp to tones.cfg", *failure);
    return;
  }
  std::remove(temp.c_str());
}

std::mutex& remote_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

const char* const kRemoteOriginLine =
    "; Written from a remote tone source: its commands run only with allow_remote_commands = 1";

std::string with_remote_origin(const std::string& text) {
  return std::string(kRemoteOriginLine) + "\n" + std::string(without_utf8_bom(text));
}

bool has_remote_origin(const std::string& text) {
  const std::string_view line(kRemoteOriginLine);
  if (!std::string_view(text).starts_with(line)) return false;
  const std::string_view rest = std::string_view(text).substr(line.size());
  return rest.empty() || rest.starts_with("\n") || rest.starts_with("\r\n");
}

std::unique_ptr<UrlFetcher> make_curl_fetcher() { return std::make_unique<CurlFetcher>(); }

UrlFetcher& curl_fetcher() {
  static CurlFetcher* fetcher = new CurlFetcher();  // used by detached threads until the end
  return *fetcher;
}

std::optional<RemoteToneFile> read_remote_tone_file(const RemoteToneOptions& options) {
  std::lock_guard<std::mutex> serial(remote_mutex());
  const std::string remote_cfg = options.dir + "/remote.cfg";
  const std::string temp = options.dir + "/temp";
  const std::string tones = options.dir + "/tones.cfg";
  UrlFetcher& fetcher = options.fetcher != nullptr ? *options.fetcher : curl_fetcher();
  const Clock& clock = options.clock != nullptr ? *options.clock : system_clock();

  // remote.cfg: its first section, whatever its name. Anything missing: the local file.
  std::string url;
  std::string key;
  try {
    const IniDocument config = IniDocument::read_file(remote_cfg, true);
    const auto sections = config.sections();
    if (sections.empty()) return std::nullopt;
    const std::string& section = sections.front();
    url = config.get(section, "URL").value_or("");
    if (url.empty()) return std::nullopt;
    const std::string proxy = optional_value(config, section, "Proxy");
    if (!proxy.empty()) fetcher.set_http_proxy(proxy);
    key = optional_value(config, section, "key");
  } catch (const std::exception&) {
    return std::nullopt;
  }

  std::string bytes;
  try {
    std::string body = fetcher.get(url, kRemoteFetchTimeout, kRemoteFileLimit);
    if (body.size() > kRemoteFileLimit) {
      throw too_large(kRemoteFileLimit);
    }
    write_bytes(temp, body);
    bytes = read_bytes(temp);
  } catch (const RemoteFileTooLarge&) {
    say(Severity::warning,
        "the remote tone file is larger than 1 MB and is refused - using the local tones.cfg");
    return std::nullopt;
  } catch (const std::exception& e) {
    print_trace("fetching the remote tone file", e);
    return std::nullopt;
  }

  if (!key.empty()) {
    try {
      std::string plain = des_ecb_decrypt(bytes, key);
      std::erase(plain, '\0');
      write_bytes(temp, plain);
      bytes = std::move(plain);
    } catch (const std::exception& e) {
      // The fetched bytes stay in temp and are read as a plain tone file.
      print_trace("decrypting the remote tone file", e);
    }
  }

  if (!is_utf8(bytes)) {
    say("the remote tone file does not read as text - using the local tones.cfg");
    return std::nullopt;
  }
  for (const std::string& header : repeated_headers(bytes)) {
    const std::string text =
        header + " found more than once in tones.cfg.  Please fix tones.cfg file";
    const std::string line = std::string(kWarningTitle) + " -  " + text;
    if (options.warn) {
      options.warn(kWarningTitle, text, line);
    } else {
      say(line);
    }
  }

  RemoteToneFile loaded;
  loaded.document = IniDocument::parse(bytes, temp);  // a failure ends the load
  loaded.sections = loaded.document.sections();
  if (loaded.sections.empty()) {
    // An empty or comment-only file would empty the tone table and, once in tones.cfg, stay
    // empty after a restart.
    say(Severity::warning,
        "the remote tone file holds no tone set and is refused - using the local tones.cfg");
    return std::nullopt;
  }

  // The parsed bytes, below the line that keeps them known as remote. A temp that could not be
  // written whole does not replace tones.cfg; the parsed file is used all the same.
  const std::string marked_text = with_remote_origin(bytes);
  bool marked = true;
  try {
    write_bytes(temp, marked_text);
  } catch (const std::exception& e) {
    print_trace("writing the remote tone file", e);
    marked = false;
  }
  if (marked) replace_tone_file(temp, tones, marked_text);
  say("Successfully retrieved remote tone info at " + display_time(clock.now()));
  return loaded;
}

}  // namespace halvane
