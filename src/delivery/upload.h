// The recording upload after an alert: the MP3 files of an alert group to the upload server.
//
// upload_ftp_port only picks the protocol: 21 is FTP on port 21, any other value SFTP on
// port 22 (2222 gives SFTP on 22, not on 2222). The remote path is upload_ftp_remote_path.
// Runs on a short-lived thread of its own; its outcome is logged, never returned.
#pragma once

#include <string>
#include <vector>

namespace halvane {

struct Settings;

enum class TransferProtocol { Ftp, Sftp };

// The protocol of a recording upload for upload_ftp_port.
TransferProtocol upload_protocol(long long upload_ftp_port);

void upload_recordings(const Settings& settings, const std::vector<std::string>& files);

}  // namespace halvane
