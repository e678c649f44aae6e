// A page's events as the notification channels (webhook, MQTT, Apprise) see them.
//
// The alert sequence reports three stages of each page: detected (the tone set was found),
// recorded (the MP3 is made; or was not, then the path is empty) and delivered (the page's
// e-mails are done, with their results). event_json() gives the JSON the webhook posts and MQTT
// publishes. An event holds no secret: a channel looks its URLs and credentials up in the
// current settings when it sends, so a payload can be kept, retried and shown.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace halvane {

// What one attempt of a channel came to; error names the peer by scheme and host only.
struct ChannelOutcome {
  bool ok = false;
  std::string error;
};

enum class PageStage { Detected, Recorded, Delivered };

struct PageEvent {
  PageStage stage = PageStage::Detected;
  long long id = 0;            // the page's id: its alert time in milliseconds
  long long journal_page = 0;  // the page's row in the page journal; 0 without one
  double time = 0;             // when the page was heard, Unix seconds
  std::string description;     // the tone set's description, which identifies it
  std::string frequencies;     // "853.2/1083.1" (A/B) or "800.0" (long tone), Hz
  std::string body;            // the page's text (the e-mail body)
  std::string mp3_path;        // Recorded: the MP3, "" when it could not be made
  nlohmann::json results = nlohmann::json::object();  // Delivered: channel -> "sent"/"failed"/...
  // A redundant backup's detection: the primary pages people; the backup's push waits for its
  // duplicate check (the recording event), as its text e-mail does.
  bool backup = false;
};

// "page", "recording" or "delivered".
const char* stage_name(PageStage stage);

// {"event","id","time","description","tone_set","frequencies","instance"} (+ "recording",
// the MP3's file name, and "results" where the stage has them). time is ISO 8601 UTC.
nlohmann::json event_json(const PageEvent& event, const std::string& instance);

// The title the push channels give a page: "<description> page".
std::string page_title(const PageEvent& event);

}  // namespace halvane
