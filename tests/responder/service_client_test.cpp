/*
 * Checks the responder client at three depths. Functions that build documents and judge replies
 * are called directly, run_query and the pre-alert talk real HTTPS to a scripted child server, and
 * the audio retry schedule runs on an in-memory transport with recorded waits. Log output is part
 * of what is checked, so a captured run keeps one order: prepare the server or transport, start
 * the capture, call the client, take the text, then search it.
 */
#include "responder/service_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/wait.h"
#include "service_fixture.h"
#include "support/base64.h"
#include "support/capture_stdout.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace halvane {
namespace {

using nlohmann::json;
using test::ServiceServer;
using test_support::CapturedStdout;
using test_support::ScratchDir;

// The tests search captured output for this text and for kKey to show that neither is logged, so
// both must be distinctive enough not to occur in a log line by chance.
constexpr const char* kSecret = "Secret22LettersDigits9";
constexpr const char* kKey = "service-key-0123";
// 2024-12-15T14:32:03Z with a fraction.
constexpr double kAlertTime = 1734273123.75;

// The empty default for waits serves the run_query and pre-alert tests; the audio test that uses
// the server passes its own, so that a refused attempt is recorded instead of slept through.
ResponderClient client_for(const ServiceServer& server, double timeout = 25.0,
                           RetryWaits waits = {}) {
  return ResponderClient(make_https_transport(server.url(), timeout), kSecret, std::move(waits));
}

// Builds {"data":{"addAlert":{"_id":id}}}. The id is a json value rather than a string so that
// tests can also pass null or a number.
json added(const json& id) { return {{"data", {{"addAlert", {{"_id", id}}}}}}; }

// The texts are compared whole, so spacing counts: there is a space after the comma before
// pagerGroup but none before audio.
TEST(ServiceDocuments, AreWrittenCharacterForCharacterWithEscapedValues) {
  EXPECT_EQ(prealert_document("2024-12-15T14:32:03Z", "tone1"),
            "mutation {addAlert(hlvReceivedDate: \"2024-12-15T14:32:03Z\", pagerGroup: "
            "[\"tone1\"]){_id textAlert pagerGroup subscriberId}}");
  EXPECT_EQ(audio_document(std::string("p1"), "T", "tone1", "QUJD"),
            "mutation {addAlert(_id: \"p1\", hlvReceivedDate: \"T\", pagerGroup: "
            "[\"tone1\"],audio: \"QUJD\"){_id textAlert pagerGroup audioUrl subscriberId}}");
  // Without a pre-alert id the _id argument disappears together with its comma, instead of being
  // sent as null or as an empty string.
  EXPECT_EQ(audio_document(std::nullopt, "T", "tone1", "QUJD"),
            "mutation {addAlert(hlvReceivedDate: \"T\", pagerGroup: "
            "[\"tone1\"],audio: \"QUJD\"){_id textAlert pagerGroup audioUrl subscriberId}}");
  // A quote or backslash in an inserted value stays inside its string.
  EXPECT_EQ(prealert_document("T", "a\"]){x} \\"),
            "mutation {addAlert(hlvReceivedDate: \"T\", pagerGroup: "
            "[\"a\\\"]){x} \\\\\"]){_id textAlert pagerGroup subscriberId}}");
  // The id and the pager group are both escaped: p"1 becomes p\"1, and the final backslash of the
  // group is doubled so that it cannot swallow the closing quote.
  EXPECT_EQ(audio_document(std::string("p\"1"), "T", "a\"]){x} \\", "QUJD"),
            "mutation {addAlert(_id: \"p\\\"1\", hlvReceivedDate: \"T\", pagerGroup: "
            "[\"a\\\"]){x} \\\\\"],audio: \"QUJD\"){_id textAlert pagerGroup audioUrl "
            "subscriberId}}");
  // The result is only the inside of the string literal, without the surrounding quotes.
  EXPECT_EQ(json_string_content("plain-id_09"), "plain-id_09");
  // Control characters are escaped too: a raw line end would break the document.
  EXPECT_EQ(json_string_content("a\nb\t\x01"), "a\\nb\\t\\u0001");
}

// A reply fails when there is none, or when the word error occurs in its JSON text, whether in a
// key or in a value.
TEST(ServiceDocuments, FailedRepliesAreZeroOrHoldErrorAnywhere) {
  EXPECT_TRUE(reply_failed(std::nullopt));
  EXPECT_TRUE(reply_failed(json{{"errors", json::array()}, {"data", nullptr}}));
  // The id itself contains the word, which is enough to fail a reply that has no errors member.
  EXPECT_TRUE(reply_failed(added("id-with-error-in-it")));
  EXPECT_FALSE(reply_failed(added("abc")));
  EXPECT_FALSE(reply_failed(added("ERROR")));  // only the lower-case word counts
  EXPECT_EQ(reply_text(std::nullopt), "0");
}

TEST(ServiceEndpointChoice, VersionEndingInUatAndTheEnvironment) {
  // Values set in the shell that runs the tests would override the built-in addresses, so both
  // variables are cleared before the defaults are checked.
  unsetenv("HALVANE_SERVICE_URL");
  unsetenv("HALVANE_SERVICE_SECRET");
  EXPECT_EQ(service_endpoint("Halvane2UAT").url, HALVANE_SERVICE_URL_UAT);
  EXPECT_EQ(service_endpoint("Halvane2").url, HALVANE_SERVICE_URL_PRODUCTION);
  // UAT counts only at the very end of the version; followed by an x it selects production.
  EXPECT_EQ(service_endpoint("HalvaneUATx").url, HALVANE_SERVICE_URL_PRODUCTION);
  EXPECT_EQ(service_endpoint("Halvane2").secret, HALVANE_SERVICE_SECRET);
  // Once set, the variable wins for both kinds of version.
  setenv("HALVANE_SERVICE_URL", "https://localhost:1/q", 1);
  setenv("HALVANE_SERVICE_SECRET", "s", 1);
  EXPECT_EQ(service_endpoint("Halvane2UAT").url, "https://localhost:1/q");
  EXPECT_EQ(service_endpoint("Halvane2").url, "https://localhost:1/q");
  EXPECT_EQ(service_endpoint("Halvane2").secret, "s");
  // The environment belongs to the whole process, so the overrides are removed before later tests
  // run.
  unsetenv("HALVANE_SERVICE_URL");
  unsetenv("HALVANE_SERVICE_SECRET");
}

TEST(RunQuery, PostsTheQueryWithItsThreeHeadersAndDecodesTheReply) {
  ScratchDir dir("responder");
  ServiceServer server(dir.path(), json::array({{{"json", {{"data", {{"x", 1}}}}}}}));
  const auto client = client_for(server);
  const auto reply = client.run_query("query {a(b: \"c\")}", kKey);
  ASSERT_TRUE(reply);
  // The extra parentheses are needed because the preprocessor would otherwise take commas inside
  // the braces as separators between macro arguments.
  EXPECT_EQ(*reply, (json{{"data", {{"x", 1}}}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/graphql");
  EXPECT_EQ(test::header(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(test::header(requests[0], "SecretKey"), kSecret);
  EXPECT_EQ(test::header(requests[0], "Authorization"), std::string("HLVApiKey ") + kKey);
  // The body is parsed before it is compared, so the check does not depend on JSON spacing, and it
  // shows that the inner quotes survive the round trip.
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()),
            (json{{"query", "query {a(b: \"c\")}"}}));
}

// One pre-alert per answer of the service: its result and the lines it leaves.
TEST(Prealert, ResultAndLinesForEachKindOfAnswer) {
  // The alert time ends in .75, yet the expected text says second 03: the fraction is cut off, not
  // rounded up to 04.
  const std::string doc =
      "mutation {addAlert(hlvReceivedDate: \"2024-12-15T14:32:03Z\", pagerGroup: "
      "[\"tone-7\"]){_id textAlert pagerGroup subscriberId}}";
  struct Case {
    const char* name;
    json answer;
    std::optional<std::string> id;
    std::vector<std::string> lines;  // in this order, among the output
  };
  // The success line is logged before the id is read. A null id therefore still counts as sent but
  // yields no id, and a reply without addAlert logs success first and a trace after it. An errors
  // member discards the id even when one is present.
  const std::vector<Case> cases = {
      {"id", {{"json", added("abc123")}}, "abc123", {doc, "succesfully sent Vantry prealert"}},
      {"null id", {{"json", added(nullptr)}}, std::nullopt, {"succesfully sent Vantry prealert"}},
      {"numeric id", {{"json", added(42)}}, "42", {"succesfully sent Vantry prealert"}},
      {"errors member with an id",
       {{"json", {{"errors", {{{"message", "bad"}}}}, {"data", {{"addAlert", {{"_id", "x"}}}}}}}},
       std::nullopt,
       {"Vantry prealert error while sending"}},
      {"status 500",
       {{"status", 500}, {"body", "oops"}},
       std::nullopt,
       {"Query failed to run by returning code of 500. " + doc, "0",
        "Vantry prealert error while sending", "0"}},
      {"not JSON", {{"body", "<html>"}}, std::nullopt, {"Traceback (Vantry_prealert):"}},
      {"nested 100000 deep",
       {{"body", test::nested(100000)}},
       std::nullopt,
       {"Query failed to run by returning a reply nested deeper than 64 levels. " + doc, "0",
        "Vantry prealert error while sending", "0"}},
      {"no data.addAlert",
       {{"json", {{"data", json::object()}}}},
       std::nullopt,
       {"succesfully sent Vantry prealert", "Traceback (Vantry_prealert):"}},
  };
  // One server process serves all the cases; replacing its script before each call gives each case
  // its own answer.
  ScratchDir dir("responder");
  ServiceServer server(dir.path(), json::array());
  const auto client = client_for(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_script(json::array({c.answer}));
    CapturedStdout out;
    const auto id = client.Vantry_prealert("tone-7", "body text", kAlertTime, kKey);
    const std::string text = out.take();
    EXPECT_EQ(id, c.id);  // checked once the output is no longer captured
    // Each search starts behind the previous match, so the lines must come in order and the two
    // "0" lines of the status 500 case need two separate matches. Other output may stand between
    // them.
    size_t at = 0;
    for (const auto& line : c.lines) {
      const size_t found = text.find(line + "\n", at);
      ASSERT_NE(found, std::string::npos) << "missing \"" << line << "\" in:\n" << text;
      at = found + line.size();
    }
    EXPECT_EQ(text.find(kSecret), std::string::npos);
    EXPECT_EQ(text.find(kKey), std::string::npos);
    EXPECT_EQ(text.find("body text"), std::string::npos);
  }
  // Requests pile up over all the cases. Each must carry the same document, so the body text
  // passed in never becomes part of the query.
  for (const auto& request : server.requests()) EXPECT_EQ(test::query_of(request), doc);
}

// No reply at all: nothing listening, a certificate that nobody vouches for, a host name that
// the certificate does not name, a service that does not answer within the time-out, one that
// reads the request and never answers, and one that trickles its reply a byte at a time (each
// byte within the idle time-out, the whole beyond the request's total limit).
TEST(RunQuery, RequestsThatGetNoReplyGiveZeroAndATrace) {
  ScratchDir dir("responder");
  // The untrusted and wrong-host servers have a good answer ready, so their failure can only come
  // from the certificate check.
  const json ok = json::array({{{"json", added("a")}}});
  ServiceServer untrusted(dir.path() / "u", ok, "untrusted");
  ServiceServer wronghost(dir.path() / "w", ok, "wronghost");
  // The delay of 2 seconds is twice the idle time-out of 1.0 that the client gets below.
  ServiceServer slow(dir.path() / "s", json::array({{{"json", added("a")}, {"delay", 2}}}));
  ServiceServer silent(dir.path() / "h", json::array({{{"hang", true}}}));
  // At 0.4 seconds a byte each gap stays within 1.0 second, but eight bytes already take 3.2
  // seconds, past the total limit of 3.0.
  ServiceServer trickle(dir.path() / "t", json::array({{{"json", added("a")}, {"trickle", 0.4}}}));
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"refused", "https://localhost:" + std::to_string(test_support::free_port()) + "/graphql"},
      {"untrusted", untrusted.url()},
      {"wrong host", wronghost.url()},
      {"time-out", slow.url()},
      {"never answers", silent.url()},
      {"trickle", trickle.url()}};
  for (const auto& [name, url] : urls) {
    SCOPED_TRACE(name);
    ResponderClient client(make_https_transport(url, 1.0, 3.0), kSecret);
    CapturedStdout out;
    EXPECT_FALSE(client.run_query("query {x}", kKey));
    const std::string text = out.take();
    EXPECT_NE(text.find("Traceback (run_query):\nServiceTransportError: "), std::string::npos)
        << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos);
    EXPECT_EQ(text.find(kKey), std::string::npos);
  }
  // Verification fails before the request is written, so neither the query nor its secret headers
  // reach a server whose certificate was refused.
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_TRUE(wronghost.requests().empty());
}

// A transport answering from a list, for the retry schedule without a network.
class ListTransport final : public QueryTransport {
 public:
  explicit ListTransport(std::vector<HttpReply> replies) : replies_(std::move(replies)) {}
  HttpReply post(const std::string&, const std::vector<std::string>&) override {
    // The last reply repeats once the list is used up, so a single refusal can answer all ten
    // attempts. The list must hold at least one reply, because size() - 1 would wrap around on an
    // empty one. The counter goes on rising past the end of the list.
    return replies_[std::min(calls++, replies_.size() - 1)];
  }
  size_t calls = 0;

 private:
  std::vector<HttpReply> replies_;
};

// What one audio alert left behind: its outcome, the seconds it asked to wait, the number of posts
// and the captured output.
struct AudioRun {
  AudioAlertOutcome result;
  std::vector<double> waits;
  size_t calls;
  std::string out;
};

// Sends one audio alert without a pre-alert id over a ListTransport. A negative stop_after_waits
// lets the schedule run to its end.
AudioRun run_audio(std::vector<HttpReply> replies, const std::string& mp3,
                   int stop_after_waits = -1) {
  // Shared with the client, so that the number of calls can still be read here after the alert.
  auto transport = std::make_shared<ListTransport>(std::move(replies));
  AudioRun run{};
  // The first function records the wait and returns at once, so minutes of schedule take no time.
  // Both functions refer to the local run, which outlives the client because it is declared before
  // it.
  RetryWaits waits{[&run](double s) { run.waits.push_back(s); },
                   [&run, stop_after_waits] {
                     return stop_after_waits >= 0 &&
                            static_cast<int>(run.waits.size()) >= stop_after_waits;
                   }};
  ResponderClient client(transport, kSecret, waits);
  CapturedStdout out;
  run.result = client.Vantry_audioalert("tone-7", "body", kAlertTime, mp3, kKey, std::nullopt);
  run.out = out.take();
  run.calls = transport->calls;
  return run;
}

TEST(AudioAlert, RetryScheduleUntilAcceptedOrGivenUp) {
  ScratchDir dir("responder");
  const std::string mp3 = dir.file("a.mp3");
  test_support::write_text(mp3, "ID3 mp3 bytes");
  // The refusal arrives with status 200: the errors member in the body is what makes the attempt
  // fail.
  const HttpReply refused{200, R"({"errors":[{"message":"no"}]})"};
  const HttpReply accepted{200, R"({"data":{"addAlert":{"_id":"a1"}}})"};

  const auto all_refused = run_audio({refused}, mp3);
  EXPECT_EQ(all_refused.result, AudioAlertOutcome::failed);
  EXPECT_EQ(all_refused.calls, 10u);
  // Every failed attempt is followed by its wait, the tenth included, so there are as many waits
  // as calls. They add up to 600 seconds, after which the client gives up without an eleventh
  // post.
  EXPECT_EQ(all_refused.waits, (std::vector<double>{10, 20, 30, 60, 60, 60, 60, 60, 120, 120}));
  EXPECT_NE(all_refused.out.find("Vantry audio alert failed, retry attempt 10 in 120 seconds\n"
                                 "Vantry audio alert failed to send\n"),
            std::string::npos);

  // Two different failures, an errors member and a status 500, move along the same schedule; the
  // third attempt succeeds after waits of 10 and 20.
  const auto third = run_audio({refused, {500, ""}, accepted}, mp3);
  EXPECT_EQ(third.result, AudioAlertOutcome::accepted);
  EXPECT_EQ(third.waits, (std::vector<double>{10, 20}));
  EXPECT_NE(third.out.find("Vantry audio alert failed, retry attempt 1 in 10 seconds\n"),
            std::string::npos);
  EXPECT_NE(third.out.find("Vantry audio alert failed, retry attempt 2 in 20 seconds\n"),
            std::string::npos);
  EXPECT_NE(third.out.find("succesfully sent Vantry audio alert\n"), std::string::npos);

  // A reply that is not JSON is a failed attempt like any other.
  const auto not_json = run_audio({{200, "<html>"}, accepted}, mp3);
  EXPECT_EQ(not_json.result, AudioAlertOutcome::accepted);
  EXPECT_NE(not_json.out.find("Traceback (Vantry_audioalert):"), std::string::npos);

  // Stopping the process ends the retries at the wait in progress.
  const auto stopped = run_audio({refused}, mp3, 2);
  EXPECT_EQ(stopped.result, AudioAlertOutcome::failed);
  // The stop is seen after the second wait, so the third post is never made.
  EXPECT_EQ(stopped.calls, 2u);
  EXPECT_NE(stopped.out.find("Vantry audio alert failed to send\n"), std::string::npos);

  // A recording that cannot be read: nothing is sent.
  const auto missing = run_audio({accepted}, dir.file("missing.mp3"));
  // The recording is read before the first post, so a read error costs no request and no retry.
  EXPECT_EQ(missing.calls, 0u);
  EXPECT_NE(missing.out.find("Traceback (Vantry_audioalert):"), std::string::npos);
}

TEST(AudioAlert, TheServiceGetsTheRecordingInBase64WithThePrealertId) {
  ScratchDir dir("responder");
  const std::string mp3 = dir.file("page.mp3");
  std::string bytes = "ID3";
  // Since 7 and 256 have no common factor, the bytes run through all 256 values, including zero,
  // quotes and line ends, which would show any handling of the recording as text.
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i * 7 % 256);
  test_support::write_text(mp3, bytes);
  // The first answer fails and the second succeeds, so the alert needs exactly one retry.
  ServiceServer server(dir.path() / "server",
                       json::array({{{"status", 500}}, {{"json", added("p-1")}}}));
  std::vector<double> waits;
  const auto client = client_for(server, 25.0, {[&](double s) { waits.push_back(s); }, nullptr});
  CapturedStdout out;
  EXPECT_EQ(client.Vantry_audioalert("tone-7", "b", kAlertTime, mp3, kKey, std::string("p-1")),
            AudioAlertOutcome::accepted);
  const std::string text = out.take();
  // The braces make a vector with the single element 10, not one of ten elements.
  EXPECT_EQ(waits, std::vector<double>{10});
  EXPECT_NE(text.find("using prealert_id to send audio\n"), std::string::npos);
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request is examined, which shows that a retry still carries the pre-alert id and
  // the whole recording.
  const std::string query = test::query_of(requests[1]);
  EXPECT_EQ(query.rfind("mutation {addAlert(_id: \"p-1\", hlvReceivedDate: "
                        "\"2024-12-15T14:32:03Z\", pagerGroup: [\"tone-7\"],audio: \"",
                        0),
            0u);
  // The 8 is the length of audio: " with its quote. Base64 contains no quote, so the next one ends
  // the value.
  const size_t start = query.find("audio: \"") + 8;
  const std::string audio = query.substr(start, query.find('"', start) - start);
  // The 3003 bytes make 4004 base64 characters, long enough for an encoder that wraps its lines to
  // be noticed.
  EXPECT_EQ(audio.find('\n'), std::string::npos);
  EXPECT_EQ(test_support::base64_decode(audio), bytes);
}

}  // namespace
}  // namespace halvane
