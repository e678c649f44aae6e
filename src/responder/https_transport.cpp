#include "responder/https_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "base/curl_handle.h"
#include "base/format.h"

namespace halvane {
namespace {

// Below this many bytes a second for `timeout` seconds a transfer is a trickle and ends.
constexpr long kLowSpeedBytes = 16;
// The whole-request limit grows by one second for each this many bytes of the request body.
constexpr double kBodyBytesPerSecond = 8 * 1024;

size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The time of the last byte moved; curl calls on_progress at least once a second.
struct Progress {
  double limit;
  double last_activity;
  curl_off_t moved = 0;
  bool timed_out = false;
};

int on_progress(void* data, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& p = *static_cast<Progress*>(data);
  const double now = monotonic_seconds();
  if (dlnow + ulnow != p.moved) {
    p.moved = dlnow + ulnow;
    p.last_activity = now;
  } else if (now - p.last_activity > p.limit) {
    p.timed_out = true;
    return 1;
  }
  return 0;
}

class HttpsTransport final : public QueryTransport {
 public:
  HttpsTransport(std::string url, double timeout, double total)
      : url_(std::move(url)), timeout_(timeout), total_(total) {}

  HttpReply post(const std::string& body, const std::vector<std::string>& headers) override {
    CurlEasy easy;
    CurlList list;
    for (const auto& h : headers) list.append(h);
    // Expect: 100-continue would hold large bodies (audio alerts) back for a second.
    list.append("Expect:");
    CURL* c = easy.get();
    HttpReply reply;
    char error[CURL_ERROR_SIZE] = {0};
    const long seconds = std::max(1L, std::lround(timeout_));
    curl_api().easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_api().easy_setopt(c, CURLOPT_POST, 1L);
    curl_api().easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_api().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_api().easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_api().easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_api().easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_api().easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_api().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_api().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_api().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_api().easy_setopt(c, CURLOPT_CONNECTTIMEOUT, seconds);
    // No byte sent or received for `timeout` seconds ends the request.
    Progress progress{timeout_, monotonic_seconds()};
    // A trickle moves a byte now and then and so passes the idle check: the transfer also has
    // a floor on its speed, and the request a limit on its whole length.
    curl_api().easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_api().easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
    const double total = total_ + static_cast<double>(body.size()) / kBodyBytesPerSecond;
    curl_api().easy_setopt(c, CURLOPT_TIMEOUT_MS, std::lround(total * 1000));
    curl_api().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_api().easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
    curl_api().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    const CURLcode rc = curl_api().easy_perform(c);
    if (rc != CURLE_OK) {
      const std::string why = progress.timed_out
                                  ? "no reply within " + format_decimal(timeout_) + " seconds"
                              : error[0] != '\0' ? std::string(error)
                                                 : std::string(curl_api().easy_strerror(rc));
      throw ServiceTransportError("request to the responder service failed: " + why);
    }
    curl_api().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }

 private:
  std::string url_;
  double timeout_;
  double total_;
};

}  // namespace

std::unique_ptr<QueryTransport> make_https_transport(std::string url, double timeout,
                                                     double total) {
  return std::make_unique<HttpsTransport>(std::move(url), timeout, total);
}

}  // namespace halvane
