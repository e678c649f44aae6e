/*
 * Loads libcurl on demand and gives its handles owners that free them. Calls go through the
 * function table of curl_api(), including those in the deleters. A CurlEasy runs the global
 * initialisation before it asks for its handle, whereas url_for_log() needs only the table, since
 * it parses a URL without a transfer.
 */
#include "base/curl_handle.h"

#include <new>

namespace halvane {

namespace {

CurlApi bind_curl(const SharedLibrary* library) {
  // The initialisers fill CurlApi by position, so their order must match its fields; easy_reset
  // and easy_cleanup share one signature, and the compiler would accept them swapped.
  return {HALVANE_BIND(library, curl_global_init),  HALVANE_BIND(library, curl_easy_init),
          HALVANE_BIND(library, curl_easy_setopt),  HALVANE_BIND(library, curl_easy_perform),
          HALVANE_BIND(library, curl_easy_getinfo), HALVANE_BIND(library, curl_easy_reset),
          HALVANE_BIND(library, curl_easy_cleanup), HALVANE_BIND(library, curl_easy_strerror),
          HALVANE_BIND(library, curl_slist_append), HALVANE_BIND(library, curl_slist_free_all),
          HALVANE_BIND(library, curl_url),          HALVANE_BIND(library, curl_url_set),
          HALVANE_BIND(library, curl_url_get),      HALVANE_BIND(library, curl_url_cleanup),
          HALVANE_BIND(library, curl_url_strerror), HALVANE_BIND(library, curl_free)};
}

}  // namespace

const CurlApi& curl_api() {
  // Never deleted, so the table stays usable for threads that still run while the process ends.
  static auto* library = new LibraryOnDemand<CurlApi>(
      "libcurl.so.4", "e-mail, FTP uploads, webhooks and web requests", bind_curl);
  return library->api();
}

void ensure_curl_initialised() {
  // curl_global_init is not thread-safe, so it runs exactly once, under the static's guard.
  // There is no matching cleanup: worker threads that nobody waits for may still use curl
  // while the process ends.
  static const CURLcode result = curl_api().global_init(CURL_GLOBAL_DEFAULT);
  // The static keeps a failure code, so later calls throw too without trying again; if loading the
  // library throws instead, the static stays unset and the next call retries.
  if (result != CURLE_OK) {
    throw std::runtime_error(std::string("curl initialisation failed: ") +
                             curl_api().easy_strerror(result));
  }
}

CurlEasy::CurlEasy() {
  ensure_curl_initialised();
  handle_.reset(curl_api().easy_init());
  if (!handle_) throw std::runtime_error("curl_easy_init failed");
}

void CurlList::append(const std::string& text) {
  curl_slist* grown = curl_api().slist_append(list_.get(), text.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  // On success curl returns the head of the list, which is the old head when there was one.
  list_.release();
  // Without the release, reset() would free the old head, which is the very list just grown.
  list_.reset(grown);
}

std::string url_for_log(const std::string& url) {
  const CurlApi* api = nullptr;
  try {
    api = &curl_api();
  } catch (const LibraryError&) {
    return "(a URL not shown: libcurl is missing)";
  }
  struct UrlCleanup {
    void operator()(CURLU* u) const { curl_api().url_cleanup(u); }
  };
  struct TextCleanup {
    void operator()(char* text) const { curl_api().free(text); }
  };
  std::unique_ptr<CURLU, UrlCleanup> parsed(api->url());
  if (!parsed || api->url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return "(a URL that does not parse)";
  }
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    if (api->url_get(parsed.get(), which, &text, 0) != CURLUE_OK) return std::string();
    std::unique_ptr<char, TextCleanup> owned(text);
    return std::string(text);
  };
  const std::string scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST);
  if (scheme.empty() || host.empty()) return "(a URL that does not parse)";
  // With no flags set curl does not fill in a default port, so this is empty unless the URL names
  // one.
  const std::string port = part(CURLUPART_PORT);
  return scheme + "://" + host + (port.empty() ? "" : ":" + port) + "/…";
}

}  // namespace halvane
