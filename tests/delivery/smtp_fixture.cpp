#include "smtp_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/text.h"

extern char** environ;

namespace halvane::test {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;

std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

pid_t spawn(std::vector<std::string> args, int* out_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  auto argv = c_argv(args);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  *out_fd = fds[0];
  return pid;
}

std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return "";
    if (c == '\n') return line;
    line += c;
  }
}

namespace {

fs::path run_cert_script() {
  const fs::path dir = HALVANE_TEST_CERT_DIR;
  std::vector<std::string> args{std::string(HALVANE_SOURCE_DIR) + "/scripts/test-certs",
                                dir.string()};
  auto argv = c_argv(args);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot run " + args[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[0] + " failed (it must run as root)");
  }
  return dir;
}

}  // namespace

fs::path ensure_test_certs() {
  // Once per process; a failure is tried again by the next caller.
  static const fs::path dir = run_cert_script();
  return dir;
}

SmtpServer::SmtpServer(const ServerConfig& config, const fs::path& outdir) {
  std::vector<std::string> args{
      "/usr/bin/python3", std::string(HALVANE_SOURCE_DIR) + "/tests/delivery/smtp_server.py",
      "--mode",           config.mode,
      "--port",           std::to_string(config.port),
      "--outdir",         outdir.string(),
      "--user",           config.user,
      "--password",       config.password};
  if (config.mode != "plain-no-starttls") {
    fs::path certs = ensure_test_certs();
    args.insert(args.end(), {"--cert", (certs / (config.cert + ".crt")).string(), "--key",
                             (certs / (config.cert + ".key")).string()});
  }
  if (!config.auth_mechanism.empty()) {
    args.insert(args.end(), {"--auth-mechanism", config.auth_mechanism});
  }
  if (config.auth_required) args.push_back("--auth-required");
  for (const auto& r : config.refuse) args.insert(args.end(), {"--refuse", r});
  server_ = std::make_unique<ServerProcess>(std::move(args), "the SMTP test server");
}

SmtpServer::~SmtpServer() = default;

ServerProcess::ServerProcess(std::vector<std::string> args, const std::string& what,
                             int limit_seconds) {
  pid_ = spawn(std::move(args), &out_fd_);
  std::string line = read_line(out_fd_, std::chrono::seconds(limit_seconds));
  if (line.rfind("READY ", 0) != 0) {
    kill(pid_, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_fd_);
    throw std::runtime_error(what + " did not start: \"" + line + "\"");
  }
  port_ = std::stoi(line.substr(6));
}

ServerProcess::~ServerProcess() {
  kill(pid_, SIGTERM);
  // Give it a moment to finish (the sshd fixture removes its user); a server that hangs is
  // killed.
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      close(out_fd_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  close(out_fd_);
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

std::vector<nlohmann::json> received_messages(const fs::path& outdir) {
  std::vector<fs::path> files;
  if (fs::exists(outdir)) {
    for (const auto& entry : fs::directory_iterator(outdir)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<nlohmann::json> messages;
  for (const auto& f : files) messages.push_back(nlohmann::json::parse(read_text(f)));
  return messages;
}

std::string base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> raw_headers(const nlohmann::json& message) {
  std::string data = base64_decode(message["data_b64"].get<std::string>());
  std::string head = data.substr(0, data.find("\r\n\r\n"));
  std::vector<std::pair<std::string, std::string>> headers;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      headers.back().second += line;  // unfolding removes only the CRLF
    } else {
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
