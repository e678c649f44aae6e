// Test support for the responder service client: the scripted HTTPS stand-in for the service
// (tests/responder/service_server.py) run as a child process with a certificate from the test
// CA, which scripts/test-certs installs into the system trust store.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_server.h"

namespace halvane::test {

class ServiceServer {
 public:
  // Starts the server with `cert` (server, wronghost or untrusted) and an answer script; its
  // records go to `dir`/requests. Throws std::runtime_error when it does not start.
  ServiceServer(const std::filesystem::path& dir, const nlohmann::json& script,
                const std::string& cert = "server");

  std::string url() const;
  // Replaces the answer script (read afresh by the server for each request).
  void set_script(const nlohmann::json& script) const;
  // The recorded requests in order.
  std::vector<nlohmann::json> requests() const;

 private:
  std::filesystem::path dir_;
  test_support::ChildServer server_;
};

// The value of a recorded request's header ("" when absent).
std::string header(const nlohmann::json& request, const std::string& name);
// The "query" member of a recorded request's body.
std::string query_of(const nlohmann::json& request);
// A valid JSON text of `depth` arrays nested in one another ("[[]]" for 2).
std::string nested(std::size_t depth);

}  // namespace halvane::test
