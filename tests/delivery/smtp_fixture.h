// Test support for the e-mail sender: a real SMTP server run as a child process
// (tests/delivery/smtp_server.py on Debian's python3-aiosmtpd), the test certificates, and
// readers for what the server stored.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace halvane::test {

// Makes sure the test certificates exist and the test CA is trusted (scripts/test-certs).
// Returns the certificate directory; fails the calling test when the script fails.
std::filesystem::path ensure_test_certs();

struct ServerConfig {
  std::string mode = "plain";   // plain, plain-no-starttls, starttls, ssl
  std::string cert = "server";  // server, wronghost, untrusted (files in the cert directory)
  std::string user{};
  std::string password{};
  std::string auth_mechanism{};  // empty: PLAIN and LOGIN
  bool auth_required = false;
  std::vector<std::string> refuse{};
  int port = 0;  // 0: any free port
};

// A test server run as a child process that prints "READY <port>" once it listens; stopped
// with SIGTERM (then SIGKILL) when the object goes.
class ServerProcess {
 public:
  // Throws std::runtime_error when the server does not report ready within `limit_seconds`.
  ServerProcess(std::vector<std::string> args, const std::string& what, int limit_seconds = 20);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
};

class SmtpServer {
 public:
  // Starts the server and waits until it listens; throws std::runtime_error when it does not.
  SmtpServer(const ServerConfig& config, const std::filesystem::path& outdir);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int port() const { return server_->port(); }

 private:
  std::unique_ptr<ServerProcess> server_;
};

// Starts args with its standard output on a pipe; returns the pid and the read end.
pid_t spawn(std::vector<std::string> args, int* out_fd);
// Reads one line from fd within the time limit ("" on time-out or end of file).
std::string read_line(int fd, std::chrono::milliseconds limit);

// A port on 127.0.0.1 that nothing listens on right now.
int free_port();

// The messages the server stored in `outdir`, in the order received.
std::vector<nlohmann::json> received_messages(const std::filesystem::path& outdir);

std::string base64_decode(const std::string& text);

// Raw header (name, value) pairs of a stored message, in order, unfolded.
std::vector<std::pair<std::string, std::string>> raw_headers(const nlohmann::json& message);

}  // namespace halvane::test
