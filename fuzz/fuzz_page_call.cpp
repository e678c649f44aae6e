// The page call channel's parser and the connection checks on arbitrary bytes. A parsed call
// must have a numeric id and an array of arguments, and every answer built for it must be JSON
// that carries the same id back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "ui/bridge_protocol.h"

using halvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  nlohmann::json id;
  if (const auto call = halvane::parse_page_call(text, error, id)) {
    require(call->id.is_number(), "a parsed call has a numeric id");
    require(call->args.is_array(), "a parsed call has an array of arguments");
    const auto answer = nlohmann::json::parse(halvane::result_message(call->id, call->args));
    require(answer.at("id") == call->id, "the answer carries the call's id");
  } else {
    require(!error.empty(), "a refused message says why");
    (void)nlohmann::json::parse(halvane::error_message(id, error));
  }
  (void)nlohmann::json::parse(halvane::status_line_message(text.substr(0, 200)));

  // The same bytes as the headers of a request: Host, then Origin after the first newline.
  const auto cut = text.find('\n');
  const std::string host = text.substr(0, cut);
  const std::string origin = cut == std::string::npos ? "" : text.substr(cut + 1);
  std::string name;
  int port = 0;
  if (halvane::split_host_header(host, name, port)) {
    require(port >= 0 && port <= 65535, "a Host header's port is a port");
  }
  if (halvane::host_allowed(host, 8080, {"localhost", "127.0.0.1", "::1"})) {
    (void)halvane::origin_allowed(origin, host, 8080);
  }
  (void)halvane::is_loopback_address(host);
  require(halvane::same_secret(origin, origin), "a text equals itself");
  return 0;
}
