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

}  // namespace halvane
