// The shared files of a redundant set (the tone tracking file and the instance tracking file),
// reached by FTP, by SFTP or, in "local" mode, as file paths.
//
// Every call is one whole operation on a fresh connection (FTP: connect, log in, the commands,
// QUIT; SFTP: connect_sftp, the operations, close; local: open, write or read, close), with the
// 10-second time-outs of the transfer code. Failures throw (TransferError for a server, with
// the stage that failed). A file replaced whole is written under a temporary name and put in
// place, so another instance reading it sees the old or the new file, never half of one.
// Fetched text is cut into bounded lines as it arrives (text_lines.h). A local path that is not
// a regular file (a FIFO, a device) is refused without waiting for a writer or reader.
//
// The files the factories make also have a total time limit on every operation: each runs on a
// worker thread of its own, and a caller still waiting when the limit passes gets a
// TransferError (Stage::Transfer) and goes on, so that a hung share or server never holds a
// page. The abandoned worker owns copies of all it uses and ends by itself (a read stops at the
// limit; the transfer time-outs end the rest, a hung share's call when it returns); while
// kMaxHangingOperations of them still run, further operations fail at once.
#pragma once

#include <memory>
#include <string>

#include "redundancy/text_lines.h"

namespace halvane {

struct RedundancyConfig;

inline constexpr double kSharedFileTimeLimit = 30;  // seconds
inline constexpr int kMaxHangingOperations = 4;

class SharedFiles {
 public:
  virtual ~SharedFiles() = default;
  // The file's lines; throws when it is missing.
  virtual BoundedLines fetch(const std::string& name) = 0;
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
    const RedundancyConfig& config, const std::string& known_hosts = "logfiles/known_hosts",
    double time_limit = kSharedFileTimeLimit);
// Local file paths ("local" mode).
std::unique_ptr<SharedFiles> make_local_files(double time_limit = kSharedFileTimeLimit);
// `files` with every operation on a worker thread and limited to `seconds` in all.
std::unique_ptr<SharedFiles> with_time_limit(std::shared_ptr<SharedFiles> files, double seconds);

}  // namespace halvane
