/*
 * Runs the scripted HTTPS server as a child process and exchanges data with it through files in
 * one directory: answers go in as script.json, and recorded requests come back as JSON files under
 * requests. The remaining functions pick values out of those records or make awkward reply bodies.
 */
#include "service_fixture.h"

#include <strings.h>

#include "support/json_files.h"
#include "support/test_certs.h"
#include "support/text.h"

namespace halvane::test {

namespace fs = std::filesystem;

namespace {

// Writing under a temporary name and renaming within the same directory means that a server
// reading at that moment finds the old script or the new one, never half of one.
void write_script(const fs::path& dir, const nlohmann::json& script) {
  test_support::write_text(dir / "script.json.tmp", script.dump());
  fs::rename(dir / "script.json.tmp", dir / "script.json");
}

// Makes `dir` with the first answer script in it, for the server to read from its start.
std::vector<std::string> service_server_args(const fs::path& dir, const nlohmann::json& script,
                                             const std::string& cert) {
  fs::create_directories(dir);
  write_script(dir, script);
  const fs::path certs = test_support::test_certs();
  // Port 0 lets the system choose a free port, so several servers can run at once; url() asks
  // server_ for the number.
  return {"/usr/bin/python3",
          std::string(HALVANE_SOURCE_DIR) + "/tests/responder/service_server.py",
          "--port",
          "0",
          "--cert",
          (certs / (cert + ".crt")).string(),
          "--key",
          (certs / (cert + ".key")).string(),
          "--outdir",
          (dir / "requests").string(),
          "--script",
          (dir / "script.json").string()};
}

}  // namespace

ServiceServer::ServiceServer(const fs::path& dir, const nlohmann::json& script,
                             const std::string& cert)
    : dir_(dir), server_(service_server_args(dir, script, cert)) {}

std::string ServiceServer::url() const {
  return "https://localhost:" + std::to_string(server_.port()) + "/graphql";
}

void ServiceServer::set_script(const nlohmann::json& script) const { write_script(dir_, script); }

std::vector<nlohmann::json> ServiceServer::requests() const {
  return test_support::read_json_files(dir_ / "requests");
}

std::string header(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request.at("headers")) {
    // HTTP header names ignore case. The first match wins.
    if (strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) {
      return pair[1].get<std::string>();
    }
  }
  return "";
}

// The recorded body is itself JSON text, hence the second parse; a missing member throws.
std::string query_of(const nlohmann::json& request) {
  return nlohmann::json::parse(request.at("body").get<std::string>()).at("query");
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace halvane::test
