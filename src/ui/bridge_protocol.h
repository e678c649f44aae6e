// The page call channel's wire format and the checks on who may use it.
//
// A page sends {"id": N, "call": "<name>", "args": [...]} over the WebSocket at /ws and gets
// back {"id": N, "result": <value>} or, when the handler failed, {"id": N, "error": "<text>"}.
// The backend pushes {"call": "write_status_line", "args": ["<line>"]} to every open page.
// Parsing is a pure function, apart from the handlers, so that it can be tested (and fed any
// bytes) on its own.
//
// Who may connect: pages on this machine need nothing more; connections from other hosts log in
// with the GUI password. A WebSocket is accepted only when its Origin is the server's own, and
// every request only when its Host header names this machine, so a web page from elsewhere
// open in the operator's browser (or a rebinding DNS name) cannot reach the calls.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

struct PageCall {
  nlohmann::json id;  // a number (echoed back unchanged)
  std::string call;
  nlohmann::json args;  // always an array
};

// Parses one message. Returns nullopt and sets `error` for anything that is not an object with
// a numeric id, a string call and (optionally) an array args, or that nests deeper than
// kMaxJsonDepth (base/json_limits.h). `id` is set to the message's id
// when one could be read, so that the error can be answered.
std::optional<PageCall> parse_page_call(std::string_view text, std::string& error,
                                        nlohmann::json& id);

std::string result_message(const nlohmann::json& id, const nlohmann::json& value);
std::string error_message(const nlohmann::json& id, const std::string& text);
std::string status_line_message(const std::string& line);

// Whether a peer address (as the server reports it: "127.0.0.1", "::1", "::ffff:127.0.0.1")
// is this machine's loopback.
bool is_loopback_address(const std::string& address);

// The host part of a Host header ("[::1]:8080" -> "::1", "Localhost:80" -> "localhost") and
// its port (0 when absent). Returns false for a malformed header.
bool split_host_header(const std::string& header, std::string& host, int& port);

// A Host header is accepted when it names one of `own_names` (compared without case: the
// loopback names, this machine's host name and its addresses) and, when it carries a port,
// the server's port. A loopback name (localhost, 127.0.0.1, ::1) may carry any port: an SSH
// tunnel forwards another port of the client's loopback to the server's, and no page from
// elsewhere can be rebound onto such a name.
bool host_allowed(const std::string& header, int server_port,
                  const std::vector<std::string>& own_names);

// An Origin is accepted when it is "http://" + the host and port of the (already accepted) Host
// header, the server's port when Host has none (a client may leave the port out of Host, a
// browser never does).
bool origin_allowed(const std::string& origin, const std::string& host_header, int server_port);

// Compares two texts in time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace halvane
