#include "base/curl_handle.h"

#include <new>

namespace halvane {

void ensure_curl_initialised() {
  // curl_global_init is not thread-safe, so it runs exactly once, under the static's guard.
  // There is no matching cleanup: worker threads that nobody waits for may still use curl
  // while the process ends.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) {
    throw std::runtime_error(std::string("curl initialisation failed: ") +
                             curl_easy_strerror(result));
  }
}

CurlEasy::CurlEasy() {
  ensure_curl_initialised();
  handle_.reset(curl_easy_init());
  if (!handle_) throw std::runtime_error("curl_easy_init failed");
}

void CurlList::append(const std::string& text) {
  curl_slist* grown = curl_slist_append(list_.get(), text.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  // On success curl returns the head of the list, which is the old head when there was one.
  list_.release();
  list_.reset(grown);
}

std::string url_for_log(const std::string& url) {
  struct UrlCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  struct TextCleanup {
    void operator()(char* text) const { curl_free(text); }
  };
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return "(a URL that does not parse)";
  }
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK) return std::string();
    std::unique_ptr<char, TextCleanup> owned(text);
    return std::string(text);
  };
  const std::string scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST);
  if (scheme.empty() || host.empty()) return "(a URL that does not parse)";
  const std::string port = part(CURLUPART_PORT);
  return scheme + "://" + host + (port.empty() ? "" : ":" + port) + "/…";
}

}  // namespace halvane
