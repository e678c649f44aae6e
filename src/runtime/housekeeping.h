// Housekeeping of ./logfiles and ./audio, and the heartbeat file.
//
// delete_old_files removes plain files older than 30 days (2592000 s by modification time) in
// the log and audio directories, never directories and never the SFTP host-key cache
// (logfiles/known_hosts), and switches the log tee to a new file once the current one (by the
// date-time in its name) is more than a day old. Any failure
// prints its trace and ends that run; the rest waits for the next run.
#pragma once

#include <filesystem>

namespace halvane {

struct HousekeepingDirs {
  std::filesystem::path logfiles = "./logfiles";
  std::filesystem::path audio = "./audio";
};

void delete_old_files(double now, const HousekeepingDirs& dirs = {});

// Replaces ./logfiles/heartbeat.log with `now` as a decimal, without a line end.
void write_heartbeat(double now, const std::filesystem::path& logfiles = "./logfiles");

}  // namespace halvane
