// Owners for the libcurl handles (e-mail, the remote tone file).
//
// CurlEasy owns one easy handle (cleaned up on destruction, which also closes any connection
// the handle kept alive); CurlList owns a curl_slist. Both are move-only. Creating a CurlEasy
// first makes sure libcurl's global initialisation has run, exactly once per process, before
// any thread uses curl.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace halvane {

// Runs curl_global_init once (thread-safe); throws std::runtime_error when it fails.
void ensure_curl_initialised();

// What a log line may show of a URL: its scheme and host (and port), "https://example.org:8443/…".
// User names, passwords, paths and queries can all carry secrets and are left out; text that does
// not parse as a URL gives "(a URL that does not parse)".
std::string url_for_log(const std::string& url);

class CurlEasy {
 public:
  // Throws std::runtime_error when no handle can be created.
  CurlEasy();
  CURL* get() const { return handle_.get(); }

 private:
  struct Cleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  std::unique_ptr<CURL, Cleanup> handle_;
};

class CurlList {
 public:
  CurlList() = default;
  // Appends a copy of `text`; throws std::bad_alloc when curl cannot.
  void append(const std::string& text);
  curl_slist* get() const { return list_.get(); }

 private:
  struct Cleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, Cleanup> list_;
};

}  // namespace halvane
