// Test support for file transfer: a real FTP server (pyftpdlib) and a real OpenSSH server on
// 127.0.0.1 port 22 with a test user, both run by tests/delivery/transfer_servers.py, each
// serving a scratch directory as the user's home. Tests that start the SSH server hold the
// ctest resource lock "sshd" (one port 22 and one test user per machine).
#pragma once

#include <filesystem>
#include <string>

#include "support/child_server.h"

namespace halvane::test {

inline constexpr const char* kTransferUser = "halvanetest";
inline constexpr const char* kTransferPassword = "pw-9Xq2!";

class FtpTestServer {
 public:
  // Serves `root` on a free loopback port (or `port`).
  explicit FtpTestServer(const std::filesystem::path& root, int port = 0);
  int port() const { return server_.port(); }

 private:
  test_support::ChildServer server_;
};

class SshTestServer {
 public:
  // Serves `root` (handed to the test user) over SFTP on port 22 with the host key `host_key`,
  // generated there when the file does not exist.
  SshTestServer(const std::filesystem::path& root, const std::filesystem::path& host_key);

 private:
  test_support::ChildServer server_;
};

}  // namespace halvane::test
