/*
 * Hands the recordings to the FTP or SFTP uploader, both called with the same server, login, file
 * list and remote path, so the port setting alone decides the route.
 */
#include "delivery/upload.h"

#include "delivery/ftp.h"
#include "delivery/sftp.h"
#include "settings/settings.h"

namespace halvane {

TransferProtocol upload_protocol(long long upload_ftp_port) {
  // Zero and negative values also choose SFTP.
  return upload_ftp_port == 21 ? TransferProtocol::Ftp : TransferProtocol::Sftp;
}

void upload_recordings(const Settings& settings, const std::vector<std::string>& files) {
  if (upload_protocol(settings.upload_ftp_port) == TransferProtocol::Ftp) {
    uploadFTP(settings.upload_ftp_server, settings.upload_ftp_username,
              settings.upload_ftp_password, files, settings.upload_ftp_remote_path);
  } else {
    uploadSFTP(settings.upload_ftp_server, settings.upload_ftp_username,
               settings.upload_ftp_password, files, settings.upload_ftp_remote_path);
  }
}

}  // namespace halvane
