#include "service_fixture.h"

#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "../delivery/smtp_fixture.h"
#include "support/text.h"

namespace halvane::test {

namespace fs = std::filesystem;

ServiceServer::ServiceServer(const fs::path& dir, const nlohmann::json& script,
                             const std::string& cert)
    : dir_(dir) {
  fs::create_directories(dir_);
  set_script(script);
  const fs::path certs = ensure_test_certs();
  pid_ = spawn(
      {"/usr/bin/python3", std::string(HALVANE_SOURCE_DIR) + "/tests/responder/service_server.py",
       "--port", "0", "--cert", (certs / (cert + ".crt")).string(), "--key",
       (certs / (cert + ".key")).string(), "--outdir", (dir_ / "requests").string(), "--script",
       (dir_ / "script.json").string()},
      &out_fd_);
  const std::string line = read_line(out_fd_, std::chrono::seconds(20));
  if (line.rfind("READY ", 0) != 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_fd_);
    throw std::runtime_error("the service test server did not start: \"" + line + "\"");
  }
  port_ = std::stoi(line.substr(6));
}

ServiceServer::~ServiceServer() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  close(out_fd_);
}

std::string ServiceServer::url() const {
  return "https://localhost:" + std::to_string(port_) + "/graphql";
}

void ServiceServer::set_script(const nlohmann::json& script) const {
  const fs::path target = dir_ / "script.json";
  test_support::write_text(dir_ / "script.json.tmp", script.dump());
  fs::rename(dir_ / "script.json.tmp", target);
}

std::vector<nlohmann::json> ServiceServer::requests() const {
  std::vector<fs::path> files;
  if (fs::exists(dir_ / "requests")) {
    for (const auto& entry : fs::directory_iterator(dir_ / "requests")) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<nlohmann::json> out;
  for (const auto& f : files) out.push_back(nlohmann::json::parse(test_support::read_text(f)));
  return out;
}

std::string header(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request.at("headers")) {
    if (strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) {
      return pair[1].get<std::string>();
    }
  }
  return "";
}

std::string query_of(const nlohmann::json& request) {
  return nlohmann::json::parse(request.at("body").get<std::string>()).at("query");
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace halvane::test
