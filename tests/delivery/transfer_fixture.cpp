/*
 * Starts one Python script in two roles, "ftp" and "sshd", each as a child process owned by its
 * fixture object and each with the same test user and password.
 */
#include "transfer_fixture.h"

#include <chrono>
#include <vector>

namespace halvane::test {
namespace {

std::string script() {
  return std::string(HALVANE_SOURCE_DIR) + "/tests/delivery/transfer_servers.py";
}

}  // namespace

FtpTestServer::FtpTestServer(const std::filesystem::path& root, int port)
    : server_({"/usr/bin/python3", script(), "ftp", "--root", root.string(), "--user",
               kTransferUser, "--password", kTransferPassword, "--port", std::to_string(port)}) {}

// The folder that holds the host key also serves as the script's state directory.
SshTestServer::SshTestServer(const std::filesystem::path& root,
                             const std::filesystem::path& host_key)
    : server_({"/usr/bin/python3", script(), "sshd", "--root", root.string(), "--user",
               kTransferUser, "--password", kTransferPassword, "--hostkey", host_key.string(),
               "--state", host_key.parent_path().string()},
              std::chrono::seconds(30)) {}

}  // namespace halvane::test
