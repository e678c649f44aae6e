/*
 * Sends alerts to the responder service as GraphQL mutations wrapped in JSON. The document
 * builders escape and assemble the text, run_query posts it and turns most failures into nullopt,
 * and reply_failed judges what came back. Vantry_prealert makes one attempt and yields an id,
 * which the caller can hand to Vantry_audioalert so that the recording joins the same alert. The
 * audio alert blocks its thread through its retries.
 */
#include "responder/service_client.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/json_limits.h"
#include "base/log.h"
#include "base/trace.h"
#include "base/wait.h"

namespace halvane {
namespace {

using nlohmann::json;

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset, so it cannot blank out the built-in value.
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return data;
}

// Base64 of RFC 4648 section 4, in one line.
std::string base64(const std::string& data) { return base64_encode(data); }

// Bytes that are not valid UTF-8 are replaced instead of making dump throw, so an odd tone name or
// reply can still be sent or logged.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

ServiceEndpoint service_endpoint(const std::string& version) {
  // The length test comes first because size() - 3 would wrap around for a shorter version.
  // "2.1UAT" matches, "UAT2" does not.
  const bool uat = version.size() >= 3 && version.compare(version.size() - 3, 3, "UAT") == 0;
  return {
      env_or("HALVANE_SERVICE_URL", uat ? HALVANE_SERVICE_URL_UAT : HALVANE_SERVICE_URL_PRODUCTION),
      env_or("HALVANE_SERVICE_SECRET", HALVANE_SERVICE_SECRET)};
}

std::string json_string_content(const std::string& text) {
  const std::string quoted = dump(json(text));
  // Cuts off the two quotes that dump puts around every string: a"b is dumped as "a\"b" and leaves
  // a\"b.
  return quoted.substr(1, quoted.size() - 2);
}

// The escaping here protects the string inside the mutation. run_query escapes the whole document
// once more as a JSON value, and both layers are needed.
std::string prealert_document(const std::string& time, const std::string& tone) {
  return "mutation {addAlert(hlvReceivedDate: \"" + json_string_content(time) +
         "\", pagerGroup: [\"" + json_string_content(tone) +
         "\"]){_id textAlert pagerGroup subscriberId}}";
}

std::string audio_document(const std::optional<std::string>& prealert_id, const std::string& time,
                           const std::string& tone, const std::string& audio) {
  std::string doc = "mutation {addAlert(";
  // The id is written only when there is one, with its own comma, so the argument list stays well
  // formed either way.
  if (prealert_id) doc += "_id: \"" + json_string_content(*prealert_id) + "\", ";
  doc += "hlvReceivedDate: \"" + json_string_content(time) + "\", pagerGroup: [\"" +
         json_string_content(tone) + "\"],audio: \"" + json_string_content(audio) +
         "\"){_id textAlert pagerGroup audioUrl subscriberId}}";
  return doc;
}

std::string reply_text(const std::optional<json>& reply) { return reply ? dump(*reply) : "0"; }

bool reply_failed(const std::optional<json>& reply) {
  // GraphQL reports a refused mutation under "errors", often with status 200, so the status alone
  // does not show success. The search covers keys and values at every depth.
  return !reply || dump(*reply).find("error") != std::string::npos;
}

ResponderClient::ResponderClient(std::shared_ptr<QueryTransport> transport, std::string secret,
                                 RetryWaits waits)
    : transport_(std::move(transport)), secret_(std::move(secret)), waits_(std::move(waits)) {
  // Each gap is filled on its own, so a caller may replace just the wait or just the stop check.
  if (!waits_.wait) waits_.wait = wait_sec;
  if (!waits_.stopped) waits_.stopped = stop_requested;
}

std::optional<json> ResponderClient::run_query(const std::string& query,
                                               const std::string& api_key) const {
  const std::vector<std::string> headers{"Content-Type: application/json", "SecretKey: " + secret_,
                                         "Authorization: HLVApiKey " + api_key};
  HttpReply reply;
  try {
    // Anything thrown while building or posting the body becomes nullopt, which reply_failed
    // counts as a failure.
    reply = transport_->post(dump(json{{"query", query}}), headers);
  } catch (const std::exception& e) {
    print_trace("run_query", e);
    return std::nullopt;
  }
  if (reply.status != 200) {
    say(Severity::warning,
        "Query failed to run by returning code of " + std::to_string(reply.status) + ". " + query);
    return std::nullopt;
  }
  // The parser and the reply's log line recurse once per level: a reply nested deeper than
  // any the service sends is refused before either sees it.
  if (!json_depth_within(reply.body)) {
    say(Severity::warning, "Query failed to run by returning a reply nested deeper than " +
                               std::to_string(kMaxJsonDepth) + " levels. " + query);
    return std::nullopt;
  }
  // Stands outside the try block above, so a body that is not JSON throws. Vantry_prealert then
  // returns nullopt, and Vantry_audioalert counts a failed attempt and goes on to its wait.
  return json::parse(reply.body);
}

std::optional<std::string> ResponderClient::Vantry_prealert(const std::string& pagerGroup,
                                                            const std::string& /*message*/,
                                                            double alert_time,
                                                            const std::string& api_key) const {
  try {
    const std::string doc = prealert_document(service_time(alert_time), pagerGroup);
    say(doc);
    const auto reply = run_query(doc, api_key);
    say(reply_text(reply));
    if (reply_failed(reply)) {
      say(Severity::warning, "Vantry prealert error while sending");
      say(reply_text(reply));
      return std::nullopt;
    }
    say("succesfully sent Vantry prealert");
    // at() throws when a level is missing, and the handler below turns that into nullopt, so a
    // reply of another shape means no id.
    const json& id = reply->at("data").at("addAlert").at("_id");
    if (id.is_null()) return std::nullopt;
    // An id that is not a string is passed on as its JSON text: the number 17 becomes "17".
    return id.is_string() ? id.get<std::string>() : dump(id);
  } catch (const std::exception& e) {
    print_trace("Vantry_prealert", e);
    return std::nullopt;
  }
}

AudioAlertOutcome ResponderClient::Vantry_audioalert(
    const std::string& pagerGroup, const std::string& /*message*/, double alert_time,
    const std::string& audio_file, const std::string& api_key,
    const std::optional<std::string>& prealert_id) const {
  std::string audio, time;
  try {
    // The recording is read and encoded once, before the loop. An unreadable file fails at once,
    // since waiting would not help, and each attempt sends the same audio and time.
    audio = base64(read_file_bytes(audio_file));
    time = service_time(alert_time);
  } catch (const std::exception& e) {
    print_trace("Vantry_audioalert", e);
    return AudioAlertOutcome::failed;
  }
  // The bound must match the length of kAudioAlertWaits, which is indexed with attempt - 1, so 0
  // to 9. When all ten attempts fail the waits add up to 600 seconds, on top of the time the
  // requests take.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    try {
      say(prealert_id ? "using prealert_id to send audio"
                      : "no prealert_id to use, sending audio without it");
      const std::string doc = audio_document(prealert_id, time, pagerGroup, audio);
      const auto reply = run_query(doc, api_key);
      if (!reply_failed(reply)) {
        say("succesfully sent Vantry audio alert");
        return AudioAlertOutcome::accepted;
      }
      say(Severity::warning, "Vantry audio alert error while sending");
      say(doc);
      say(reply_text(reply));
    } catch (const std::exception& e) {
      // The exception is logged and not passed on, so control falls through to the wait just as
      // after a failed reply.
      print_trace("Vantry_audioalert", e);
    }
    const int seconds = kAudioAlertWaits[attempt - 1];
    say(Severity::warning, "Vantry audio alert failed, retry attempt " + std::to_string(attempt) +
                               " in " + std::to_string(seconds) + " seconds");
    waits_.wait(seconds);
    // The process is stopping: no further attempt holds up its exit.
    if (waits_.stopped()) break;
  }
  say(Severity::error, "Vantry audio alert failed to send");
  return AudioAlertOutcome::failed;
}

}  // namespace halvane
