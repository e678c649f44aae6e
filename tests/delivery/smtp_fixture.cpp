/*
 * Builds the command line of a Python SMTP server from a ServerConfig, runs it through a child
 * process holder, and reads back what the server left behind. Server and readers meet only in the
 * output directory: the server gets it as --outdir, and a test passes the same path to
 * received_messages, whose JSON objects raw_headers then takes apart.
 */
#include "smtp_fixture.h"

#include "support/base64.h"
#include "support/json_files.h"
#include "support/test_certs.h"

namespace halvane::test {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> smtp_server_args(const ServerConfig& config, const fs::path& outdir) {
  std::vector<std::string> args{
      "/usr/bin/python3", std::string(HALVANE_SOURCE_DIR) + "/tests/delivery/smtp_server.py",
      "--mode",           config.mode,
      "--port",           std::to_string(config.port),
      "--outdir",         outdir.string(),
      "--user",           config.user,
      "--password",       config.password};
  // The default mode "plain" gets a certificate as well; cert "server" becomes server.crt and
  // server.key in the certificate directory.
  if (config.mode != "plain-no-starttls") {
    const fs::path certs = test_support::test_certs();
    args.insert(args.end(), {"--cert", (certs / (config.cert + ".crt")).string(), "--key",
                             (certs / (config.cert + ".key")).string()});
  }
  if (!config.auth_mechanism.empty()) {
    args.insert(args.end(), {"--auth-mechanism", config.auth_mechanism});
  }
  if (config.auth_required) args.push_back("--auth-required");
  for (const auto& r : config.refuse) args.insert(args.end(), {"--refuse", r});
  return args;
}

}  // namespace

SmtpServer::SmtpServer(const ServerConfig& config, const fs::path& outdir)
    : server_(smtp_server_args(config, outdir)) {}

std::vector<nlohmann::json> received_messages(const fs::path& outdir) {
  return test_support::read_json_files(outdir);
}

std::vector<std::pair<std::string, std::string>> raw_headers(const nlohmann::json& message) {
  std::string data = test_support::base64_decode(message["data_b64"].get<std::string>());
  // Without a blank line find gives npos, and substr then takes the whole data as headers.
  std::string head = data.substr(0, data.find("\r\n\r\n"));
  std::vector<std::pair<std::string, std::string>> headers;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    // The last header has no CRLF, because head was cut in front of it; start then becomes
    // head.size() + 2 and the loop ends.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      headers.back().second += line;  // unfolding removes only the CRLF
    } else {
      // A line without a colon becomes a name with an empty value.
      size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      headers.emplace_back(line.substr(0, colon), value);
    }
    start = end + 2;
  }
  return headers;
}

}  // namespace halvane::test
