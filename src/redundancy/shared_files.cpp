#include "redundancy/shared_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "delivery/ftp.h"
#include "delivery/sftp.h"
#include "redundancy/config.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

class FtpFiles : public SharedFiles {
 public:
  explicit FtpFiles(FtpLogin login) : login_(std::move(login)) {}
  std::string fetch(const std::string& name) override {
    FtpConnection ftp(login_);
    return ftp.retrieve(name);
  }
  void replace(const std::string& name, const std::string& content) override {
    FtpConnection ftp(login_);
    ftp.replace(name, content);
  }
  void append(const std::string& name, const std::string& line) override {
    FtpConnection ftp(login_);
    ftp.append(name, line);
  }
  bool clear(const std::string& tone_file, const std::string& hlv_file) override {
    FtpConnection ftp(login_);
    ftp.replace(tone_file, "");
    if (hlv_file.empty()) return false;
    auto names = ftp.list_names();
    if (std::find(names.begin(), names.end(), hlv_file) != names.end()) return false;
    ftp.store(hlv_file, "");
    return true;
  }
  bool ftp() const override { return true; }

 private:
  FtpLogin login_;
};

class SftpFiles : public SharedFiles {
 public:
  SftpFiles(const RedundancyConfig& config, std::string known_hosts)
      : host_(config.ftp_server),
        username_(config.ftp_username),
        password_(config.ftp_password),
        options_{std::move(known_hosts)} {}
  std::string fetch(const std::string& name) override { return connect()->read(name); }
  void replace(const std::string& name, const std::string& content) override {
    connect()->replace(name, content);
  }
  void append(const std::string& name, const std::string& line) override {
    connect()->write(name, line, true);
  }
  bool clear(const std::string& tone_file, const std::string& hlv_file) override {
    auto sftp = connect();
    sftp->replace(tone_file, "");
    if (hlv_file.empty() || sftp->exists(hlv_file)) return false;
    sftp->write(hlv_file, "", false);
    return true;
  }

 private:
  std::unique_ptr<SftpConnection> connect() {
    return connect_sftp(host_, username_, password_, options_);
  }
  std::string host_, username_, password_;
  SftpOptions options_;
};

class LocalFiles : public SharedFiles {
 public:
  std::string fetch(const std::string& name) override {
    std::ifstream in(name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void replace(const std::string& name, const std::string& content) override {
    const std::string temporary = name + ".part";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << content;
      out.close();
      if (!out) throw std::runtime_error("cannot write " + temporary);
    }
    fs::rename(temporary, name);
  }
  void append(const std::string& name, const std::string& line) override {
    // One write of the whole line in append mode: lines of several instances never mix.
    std::ofstream out(name, std::ios::binary | std::ios::app);
    out << line << std::flush;
    if (!out) throw std::runtime_error("cannot append to " + name);
  }
  bool clear(const std::string& tone_file, const std::string& hlv_file) override {
    replace(tone_file, "");
    if (hlv_file.empty() || fs::exists(hlv_file)) return false;
    replace(hlv_file, "");
    return true;
  }
};

}  // namespace

std::unique_ptr<SharedFiles> make_server_files(const RedundancyConfig& config,
                                               const std::string& known_hosts) {
  if (config.sftp()) return std::make_unique<SftpFiles>(config, known_hosts);
  return std::make_unique<FtpFiles>(
      FtpLogin{config.ftp_server, config.ftp_port, config.ftp_username, config.ftp_password});
}

std::unique_ptr<SharedFiles> make_local_files() { return std::make_unique<LocalFiles>(); }

}  // namespace halvane
