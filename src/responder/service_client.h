// The client of the Vantry responder service.
//
// run_query posts one query document (as the "query" member of a JSON body, with the client
// secret and the service key in headers) and returns the decoded reply, or nullopt (the number
// 0) when the request got no reply, the status was not 200 or the reply nests deeper than
// kMaxJsonDepth; a 200 reply whose body is not JSON throws to the caller. A reply counts as failed
// when it is 0 or when its text holds "error" anywhere. Vantry_prealert creates an alert for a
// pager group at once and returns its id (no retry). Vantry_audioalert sends the MP3 recording,
// attached to the pre-alert when there is one, and tries up to ten times with waits of 10, 20, 30,
// 60, 60, 60, 60, 60, 120 and 120 s; it returns 255 when the service took the audio and 10 when it
// gave up. The waits are stoppable: once the process is stopping, an audio alert gives up instead
// of trying again.
//
// Values inserted into the documents are escaped as JSON string content, so a quote or a
// backslash in a tone id or a pre-alert id cannot change the query; plain values are unchanged.
// The client secret and the service key go into headers only and never into a log line.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "responder/https_transport.h"

namespace halvane {

// The endpoint and client secret for this version of the program: the build's acceptance-test
// endpoint when the version ends in "UAT", its production endpoint otherwise; the environment
// variables HALVANE_SERVICE_URL and HALVANE_SERVICE_SECRET replace them when set.
struct ServiceEndpoint {
  std::string url;
  std::string secret;
};
ServiceEndpoint service_endpoint(const std::string& version);

// The text escaped as the content of a JSON string (no surrounding quotes).
std::string json_string_content(const std::string& text);

std::string prealert_document(const std::string& time, const std::string& tone);
// `prealert_id` empty: the document without _id.
std::string audio_document(const std::optional<std::string>& prealert_id, const std::string& time,
                           const std::string& tone, const std::string& audio);

// The reply in text form, "0" for none.
std::string reply_text(const std::optional<nlohmann::json>& reply);
// 0, or "error" anywhere in the reply's text.
bool reply_failed(const std::optional<nlohmann::json>& reply);

// How the audio alert waits between attempts, and whether the process is stopping. The defaults
// are wait_sec and stop_requested.
struct RetryWaits {
  std::function<void(double seconds)> wait;
  std::function<bool()> stopped;
};

// The audio alert's outcome, with the values the service client has always given it.
enum class AudioAlertOutcome { accepted = 255, failed = 10 };

class ResponderClient {
 public:
  ResponderClient(std::shared_ptr<QueryTransport> transport, std::string secret,
                  RetryWaits waits = {});

  std::optional<nlohmann::json> run_query(const std::string& query,
                                          const std::string& api_key) const;

  // The pre-alert id, or nullopt. `message` is not sent.
  std::optional<std::string> Vantry_prealert(const std::string& pagerGroup,
                                             const std::string& message, double alert_time,
                                             const std::string& api_key) const;

  // accepted (255) when the service took the audio, failed (10) otherwise. `message` is not
  // sent.
  AudioAlertOutcome Vantry_audioalert(const std::string& pagerGroup, const std::string& message,
                                      double alert_time, const std::string& audio_file,
                                      const std::string& api_key,
                                      const std::optional<std::string>& prealert_id) const;

 private:
  std::shared_ptr<QueryTransport> transport_;
  std::string secret_;
  RetryWaits waits_;
};

// The waits after the first to the tenth failed audio alert attempt, in seconds.
inline constexpr int kAudioAlertWaits[10] = {10, 20, 30, 60, 60, 60, 60, 60, 120, 120};

}  // namespace halvane
