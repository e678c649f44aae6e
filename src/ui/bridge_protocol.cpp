/*
 * Parses the calls pages send, builds the messages sent back, and decides which Host and Origin
 * headers are accepted. A message passes the depth check before the full parse, then its fields
 * are checked in turn, with the id first so that later refusals can carry it. The header checks
 * both rest on split_host_header, which lowercases the host so that comparisons ignore case. The
 * functions keep no state between calls.
 */
#include "ui/bridge_protocol.h"

#include <algorithm>
#include <cctype>

#include "base/json_limits.h"

namespace halvane {

using nlohmann::json;

namespace {
// The id of a message too deep to parse whole, so that the refusal can be answered: only the
// top level is kept, nested containers are dropped as they are read (the parser does not
// recurse), and text that is not JSON gives no id.
json top_level_id(std::string_view text) {
  const json top = json::parse(
      text,
      [](int depth, json::parse_event_t event, json&) {
        // The outermost container starts at depth 0 and is kept; any container starting deeper is
        // dropped. So {"id": 7, "args": [[1]]} still yields 7.
        return depth == 0 || (event != json::parse_event_t::object_start &&
                              event != json::parse_event_t::array_start);
      },
      /*allow_exceptions=*/false);
  if (!top.is_object()) return nullptr;
  const auto found = top.find("id");
  return found != top.end() && found->is_number() ? *found : json(nullptr);
}
}  // namespace

std::optional<PageCall> parse_page_call(std::string_view text, std::string& error, json& id) {
  id = nullptr;
  // Measured on the raw text, so a message beyond the limit is never built as a full value.
  if (!json_depth_within(text)) {
    error = "the message nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    id = top_level_id(text);
    return std::nullopt;
  }
  json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) {
    error = "the message is not JSON";
    return std::nullopt;
  }
  if (!message.is_object()) {
    error = "the message is not a JSON object";
    return std::nullopt;
  }
  auto found = message.find("id");
  if (found == message.end() || !found->is_number()) {
    error = "the message has no numeric id";
    return std::nullopt;
  }
  // From here on a refusal can be matched to its call; the failures above, apart from the depth
  // one, leave the id null.
  id = *found;
  found = message.find("call");
  if (found == message.end() || !found->is_string()) {
    error = "the message names no call";
    return std::nullopt;
  }
  // A message without args gets an empty list, but args that is present and not a list, null
  // included, is refused.
  PageCall call{id, found->get<std::string>(), json::array()};
  found = message.find("args");
  if (found != message.end()) {
    if (!found->is_array()) {
      error = "args is not a list";
      return std::nullopt;
    }
    call.args = *found;
  }
  return call;
}

namespace {
std::string dump(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 in a text (a log file with stray bytes) is replaced, not thrown.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

std::string result_message(const json& id, const json& value) {
  // The ordered type keeps the fields as written here; plain json would sort them by name.
  return dump(nlohmann::ordered_json{{"id", id}, {"result", value}});
}

std::string error_message(const json& id, const std::string& text) {
  return dump(nlohmann::ordered_json{{"id", id}, {"error", text}});
}

std::string status_line_message(const std::string& line) {
  return dump(nlohmann::ordered_json{{"call", "write_status_line"}, {"args", json::array({line})}});
}

bool is_loopback_address(const std::string& address) {
  std::string a = address;
  if (a.rfind("::ffff:", 0) == 0) a = a.substr(7);
  return a == "::1" || a.rfind("127.", 0) == 0;
}

namespace {
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}
}  // namespace

bool split_host_header(const std::string& header, std::string& host, int& port) {
  port = 0;
  std::string rest;
  if (header.empty()) return false;
  if (header[0] == '[') {
    const auto close = header.find(']');
    if (close == std::string::npos) return false;
    host = header.substr(1, close - 1);
    rest = header.substr(close + 1);
  } else {
    // An IPv6 address needs its brackets: a bare "::1" splits at its first colon, leaving an empty
    // host that is refused below.
    const auto colon = header.find(':');
    host = header.substr(0, colon);
    rest = colon == std::string::npos ? "" : header.substr(colon);
  }
  if (host.empty()) return false;
  if (!rest.empty()) {
    // A colon and one to five digits, so the sum reaches 99999 at most and cannot overflow before
    // the range check.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    port = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
    if (port > 65535) return false;
  }
  host = lower(host);
  return true;
}

bool host_allowed(const std::string& header, int server_port,
                  const std::vector<std::string>& own_names) {
  std::string host;
  int port = 0;
  if (!split_host_header(header, host, port)) return false;
  const bool loopback_name = host == "localhost" || host == "::1" || host == "127.0.0.1";
  // With server port 8080, "localhost:9000" passes this line and "mypc:9000" does not; either way
  // the name must still be among own_names.
  if (port != 0 && port != server_port && !loopback_name) return false;
  return std::any_of(own_names.begin(), own_names.end(),
                     [&host](const std::string& name) { return lower(name) == host; });
}

bool origin_allowed(const std::string& origin, const std::string& host_header, int server_port) {
  const std::string scheme = "http://";
  // An https origin or the text "null" stops here. substr shortens itself for a short origin, so
  // nothing throws.
  if (lower(origin.substr(0, scheme.size())) != scheme) return false;
  std::string origin_host, host;
  int origin_port = 0, host_port = 0;
  if (!split_host_header(origin.substr(scheme.size()), origin_host, origin_port) ||
      !split_host_header(host_header, host, host_port)) {
    return false;
  }
  if (origin_port == 0) origin_port = 80;
  return origin_host == host && origin_port == (host_port != 0 ? host_port : server_port);
}

bool same_secret(const std::string& a, const std::string& b) {
  // A length difference is recorded up front, because missing bytes read as 0 and would otherwise
  // equal a real zero byte. The loop has no early exit, so its length depends only on the longer
  // text. Two empty texts compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::string& longer = a.size() >= b.size() ? a : b;
  for (size_t i = 0; i < longer.size(); ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace halvane
