// Test support for the e-mail sender: a real SMTP server run as a child process
// (tests/delivery/smtp_server.py on Debian's python3-aiosmtpd) and readers for what it stored.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_server.h"

namespace halvane::test {

struct ServerConfig {
  std::string mode = "plain";   // plain, plain-no-starttls, starttls, ssl
  std::string cert = "server";  // server, wronghost, untrusted (files in the cert directory)
  std::string user{};
  std::string password{};
  std::string auth_mechanism{};  // empty: PLAIN and LOGIN
  bool auth_required = false;
  std::vector<std::string> refuse{};
  int port = 0;  // 0: any free port (the server reports the one it took)
};

class SmtpServer {
 public:
  // Starts the server and waits until it listens; throws std::runtime_error when it does not.
  SmtpServer(const ServerConfig& config, const std::filesystem::path& outdir);

  int port() const { return server_.port(); }

 private:
  test_support::ChildServer server_;
};

// The messages the server stored in `outdir`, in the order received.
std::vector<nlohmann::json> received_messages(const std::filesystem::path& outdir);

// Raw header (name, value) pairs of a stored message, in order, unfolded.
std::vector<std::pair<std::string, std::string>> raw_headers(const nlohmann::json& message);

}  // namespace halvane::test
