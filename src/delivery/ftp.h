// FTP client for uploads and the shared redundancy files, on libcurl.
//
// An FtpConnection is one login to one server: the first operation connects and logs in, later
// operations reuse that connection, and the connection ends with QUIT when the object goes.
// Every operation has a 10-second limit on connecting, on each server reply and on a stalled
// transfer. Transfers are passive and binary (TYPE I); remote names are sent as given, relative
// to the login directory (no directory changes), so "audio/" + "x.mp3" is stored as
// "STOR audio/x.mp3". Failures throw TransferError naming the stage: the server could not be
// reached, the login was refused, or the operation itself failed.
//
// uploadFTP stores the recordings of an alert group in list order and returns a (flag, text)
// pair; the first failure ends the upload, files already stored stay on the server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "delivery/transfer_error.h"

namespace halvane {

class CurlEasy;

struct FtpLogin {
  std::string host;
  long long port = 21;
  std::string username;
  std::string password;
};

class FtpConnection {
 public:
  explicit FtpConnection(FtpLogin login);
  ~FtpConnection();
  FtpConnection(const FtpConnection&) = delete;
  FtpConnection& operator=(const FtpConnection&) = delete;

  // STOR of a local file (throws TransferError when it cannot be opened) or of text.
  void store_file(const std::string& remote, const std::string& local_path);
  void store(const std::string& remote, const std::string& content);
  // APPE of text (the server creates the file when it is missing).
  void append(const std::string& remote, const std::string& content);
  // RETR of the whole file, or in pieces to `sink`.
  std::string retrieve(const std::string& remote);
  void retrieve(const std::string& remote, const ChunkSink& sink);
  // NLST of the login directory.
  std::vector<std::string> list_names();
  // Replaces `remote` with `content` whole: STOR under a temporary name, then RNFR/RNTO, so a
  // reader sees the old file or the new one, never half of one.
  void replace(const std::string& remote, const std::string& content);

 private:
  enum class Op { Store, Append, Retrieve, List };
  std::string perform(Op op, const std::string& remote, FILE* source, const std::string* text,
                      const std::vector<std::string>& after = {}, const ChunkSink* sink = nullptr);

  FtpLogin login_;
  std::unique_ptr<CurlEasy> curl_;
};

enum class TransferOutcome { failed = 0, uploaded = 1 };

struct TransferResult {
  TransferOutcome outcome = TransferOutcome::failed;  // uploaded: every file went up
  std::string text;
};

// The upload with its server given in full (the port is 21 for recording uploads).
TransferResult uploadFTP(const FtpLogin& server, const std::vector<std::string>& audio_files,
                         const std::string& remotepath = "");
// The recording upload: FTP on port 21.
TransferResult uploadFTP(const std::string& ftp_server, const std::string& ftp_username,
                         const std::string& ftp_password,
                         const std::vector<std::string>& audio_files,
                         const std::string& remotepath = "");

}  // namespace halvane
