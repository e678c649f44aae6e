// The shared files of a redundant set (the tone tracking file and the instance tracking file),
// reached by FTP, by SFTP or, in "local" mode, as file paths.
//
// Every call is one whole operation on a fresh connection (FTP: connect, log in, the commands,
// QUIT; SFTP: connect_sftp, the operations, close; local: open, write or read, close), with the
// 10-second time-outs of the transfer code. Failures throw (TransferError for a server, with
// the stage that failed). A file replaced whole is written under a temporary name and put in
// place, so another instance reading it sees the old or the new file, never half of one.
#pragma once

#include <memory>
#include <string>

namespace halvane {

struct RedundancyConfig;

class SharedFiles {
 public:
  virtual ~SharedFiles() = default;
  // The whole file; throws when it is missing.
  virtual std::string fetch(const std::string& name) = 0;
  virtual void replace(const std::string& name, const std::string& content) = 0;
  // Appends one whole line, creating the file when it is missing.
  virtual void append(const std::string& name, const std::string& line) = 0;
  // Start-up clearing: empties `tone_file`; when `hlv_file` is not empty and does not exist,
  // creates it empty and returns true.
  virtual bool clear(const std::string& tone_file, const std::string& hlv_file) = 0;
  // FTP (true) or SFTP/local: the heartbeat check words its FTP failures its own way.
  virtual bool ftp() const { return false; }
};

// The files on the server of `config` (FTP or SFTP by ftp_port).
std::unique_ptr<SharedFiles> make_server_files(
    const RedundancyConfig& config, const std::string& known_hosts = "logfiles/known_hosts");
// Local file paths ("local" mode).
std::unique_ptr<SharedFiles> make_local_files();

}  // namespace halvane
