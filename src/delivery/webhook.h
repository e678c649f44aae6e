// The webhook: a page's events POSTed to webhook_url, signed with webhook_secret.
//
// The detection and delivery events go as a JSON body; the recording event as
// multipart/form-data with the same JSON (part "event") and the MP3 (part "recording").
// Every request carries X-Halvane-Signature: sha256=<hex HMAC-SHA256 of the exact body bytes,
// keyed with webhook_secret> (left out without a secret). TLS is verified against the system's
// trust store; redirects are not followed; a request takes at most kWebhookLimit seconds. The
// URL and secret are read from the current settings at each send, never logged: errors name
// the receiver by scheme and host only. One send is one attempt; the caller retries.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "delivery/page_event.h"

namespace halvane {

inline constexpr long kWebhookLimit = 30;                           // seconds, per request
inline constexpr long kWebhookConnectLimit = 5;                     // seconds
inline constexpr std::uintmax_t kWebhookMaxAttachment = 25u << 20;  // bytes

// Lowercase hex of HMAC-SHA256(key, body).
std::string hmac_sha256_hex(const std::string& key, const std::string& body);

// The payload of one webhook delivery: the event's JSON and the MP3 to attach ("" for none).
nlohmann::json webhook_payload(const nlohmann::json& event, const std::string& attach);

// Sends one payload (webhook_payload's shape) to the current settings' webhook_url. ok on a
// 2xx answer. Without a webhook_url there is nothing to do and the outcome is ok.
ChannelOutcome send_webhook(const nlohmann::json& payload);

}  // namespace halvane
