// redundant.cfg: whether this instance belongs to a redundant set, and how it reaches the
// shared files.
//
// Only the first section is read, whatever its name. file_access, tone_tracking_file and
// redundant_delay are always needed; in "ftp" mode also ftp_server, ftp_username, ftp_password,
// HLV_tracking_file and redundant_admin_email. redundant_down_alert_time defaults to 300,
// ftp_port to 21 and the alias to "HLV delay of <delay> seconds". `redundant` is true only when
// every needed key was read. No file, or a file that is not valid INI, leaves the instance
// alone and silent; a missing section or key prints its trace. An incomplete file also leaves
// the delay at 0, so an instance that is not a full member never holds back e-mails.
#pragma once

#include <string>

namespace halvane {

struct RedundancyConfig {
  bool redundant = false;
  long long redundant_delay = 0;
  std::string file_access;
  std::string tone_tracking_file;
  double redundant_down_alert_time = 300;
  std::string redundant_instance_alias;
  std::string ftp_server;
  long long ftp_port = 21;
  std::string ftp_username;
  std::string ftp_password;
  std::string HLV_tracking_file;
  std::string redundant_admin_email;

  bool ftp_mode() const { return file_access == "ftp"; }
  // The redundancy files go over SFTP (port 22) or FTP (any other port).
  bool sftp() const { return ftp_port == 22; }
};

// Reads the file at `path` (normally "redundant.cfg" in the working directory).
RedundancyConfig read_redundant_cfg(const std::string& path);

}  // namespace halvane
