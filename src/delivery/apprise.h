// Notification URLs through Apprise (the `apprise` program): Pushover, ntfy, Telegram, SMS
// gateways, JSON and form webhooks and the rest of its services.
//
// A page goes to config.cfg's notify_urls and its tone set's notify_urls, each a comma-separated
// list. The URLs (which hold tokens and passwords) reach apprise through a configuration file
// of this process's own (owner-only, removed after the run), never its command line, and a log
// line names them by scheme and host only. apprise runs from an argument list with its output
// discarded and at most kAppriseLimit seconds; one send is one attempt, the caller retries.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "delivery/page_event.h"

namespace halvane {

inline constexpr double kAppriseLimit = 30;  // seconds per run

// The URLs of a comma-separated list, trimmed, empty ones left out. A piece without "://" is
// taken as the rest of the URL before it (an Apprise URL's own list, "?to=a,b").
std::vector<std::string> split_notify_urls(const std::string& list);

// Whether `program` names an executable file, directly or through PATH.
bool program_found(const std::string& program);

// The payload of one Apprise delivery. attach "" for none.
nlohmann::json apprise_payload(const std::string& description, const std::string& title,
                               const std::string& body, const std::string& attach);

// One apprise run that sends title, body and (unless "") the attachment to `urls`; ok when
// there is no URL or apprise exits with 0.
ChannelOutcome run_apprise(const std::vector<std::string>& urls, const std::string& title,
                           const std::string& body, const std::string& attach,
                           const std::string& program = "apprise", double limit = kAppriseLimit);

class AppriseSender {
 public:
  // tone_urls gives the current notify_urls of a tone set by its description ("" for none).
  explicit AppriseSender(std::function<std::string(const std::string&)> tone_urls,
                         std::string program = "apprise", double limit = kAppriseLimit)
      : tone_urls_(std::move(tone_urls)), program_(std::move(program)), limit_(limit) {}

  // The URLs a page of this tone set goes to: config.cfg's, then the set's, without repeats.
  std::vector<std::string> urls_for(const std::string& description) const;

  // One apprise run for the payload; ok when there is no URL or apprise exits with 0.
  ChannelOutcome send(const nlohmann::json& payload) const;

 private:
  std::function<std::string(const std::string&)> tone_urls_;
  std::string program_;
  double limit_;
};

}  // namespace halvane
