// Owners for the libcurl handles (e-mail, the remote tone file), and libcurl itself.
//
// libcurl (with the TLS, HTTP/2, SSH, LDAP, Kerberos and IDN libraries Debian builds it with, some
// 30 in all) is loaded at its first use through the table CurlApi (see base/shared_library.h):
// a monitor that delivers nothing does not map it. curl_api() throws LibraryError when it
// cannot be loaded, and the delivery that asked fails like any other.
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

#include "base/shared_library.h"

namespace halvane {

// The libcurl functions the program calls.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The table, loading libcurl on the first call; throws LibraryError when it cannot. Call
// ensure_curl_initialised() (CurlEasy does) before a transfer.
const CurlApi& curl_api();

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
    void operator()(CURL* handle) const { curl_api().easy_cleanup(handle); }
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
    void operator()(curl_slist* list) const { curl_api().slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, Cleanup> list_;
};

}  // namespace halvane
