// SFTP client for uploads and the shared redundancy files, on libssh, with the host-key cache.
//
// connect_sftp opens one SSH connection to a host on port 22, logs in with a password and
// opens the SFTP channel. The host-key cache (logfiles/known_hosts, OpenSSH known_hosts format,
// one "host keytype base64" line per host) decides whether the server is trusted:
//   - no entry for the host name as given: "New host - will accept any host key"; after a
//     successful login "Connected to new host, caching its hostkey" and the presented key is
//     added (the whole file rewritten under a temporary name and renamed);
//   - an entry: the server must present that key; any other key is refused, every time, and
//     the cache stays as it is.
// A connection that fails adds nothing. Reads and rewrites of the cache are serialised within
// the process, so concurrent connections never lose or mangle each other's lines. Connecting
// and every later wait for the server are limited to 10 seconds.
//
// An SftpConnection keeps a client-side current directory, starting at the login directory,
// for uploadSFTP's "change into the remote path, upload, return" steps. Failures throw
// TransferError (or std::runtime_error); the password never appears in a message.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "delivery/transfer_error.h"

namespace halvane {

class SftpConnection {
 public:
  virtual ~SftpConnection() = default;

  // The current remote directory (absolute); the login directory after connecting.
  virtual std::string current_directory() const = 0;
  // Changes into `path` (relative to the current directory, or absolute); throws when it is
  // not a directory.
  virtual void change_directory(const std::string& path) = 0;
  // Writes a local file under `remote` (relative to the current directory).
  virtual void upload_file(const std::string& local_path, const std::string& remote) = 0;
  // Writes `content` as the whole file, or appends it (creating the file when missing).
  virtual void write(const std::string& remote, const std::string& content, bool append) = 0;
  // The whole file, or the file in pieces to `sink`.
  virtual std::string read(const std::string& remote) = 0;
  virtual void read(const std::string& remote, const ChunkSink& sink) = 0;
  virtual bool exists(const std::string& remote) = 0;
  // Writes under a temporary name and puts it in place of `remote`. SFTP version 3 cannot
  // rename onto an existing file, so the old file is removed just before the rename: a reader
  // sees the old file, the new one or (for a moment) none, never half of one.
  virtual void replace(const std::string& remote, const std::string& content) = 0;
};

struct SftpOptions {
  std::string known_hosts = "logfiles/known_hosts";
};

std::unique_ptr<SftpConnection> connect_sftp(const std::string& host, const std::string& username,
                                             const std::string& password,
                                             const SftpOptions& options = {});

// Uploads each file under its base name into `remotepath` (relative to the login directory;
// empty: the login directory itself), returning to the login directory after each file. The
// first failure is logged with its trace and ends the upload.
void uploadSFTP(const std::string& ftp_server, const std::string& ftp_username,
                const std::string& ftp_password, const std::vector<std::string>& audio_files,
                const std::string& remotepath = "", const SftpOptions& options = {});

}  // namespace halvane
