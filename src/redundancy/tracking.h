// Tone tracking between redundant instances: the start-up clearing, the backup duplicate check
// and the tracking lines.
//
// Every instance that delivers a page appends "description\talert time\tdelay\n" to the shared
// tone tracking file. A backup (delay not 0) waits its delay after converting, reads the file
// and drops each entry of its group whose tone set has a line within 60 seconds (strictly less)
// of the group's alert time; each dropped tone set is reactivated after its ignoreAfter minus
// the delay (plus how much later than the group's first entry it was heard, never below 0).
// A file that cannot be read (in time: see shared_files.h) or holds a line that does not parse
// (blank, no tab, no number) ends the check: what was dropped stays dropped, everything else is
// delivered. A line longer than 4 kB is left out with one short line and the rest is read.
// Every instance start empties the tone tracking file and creates the instance tracking file
// when missing.
//
// The files are reached through SharedFiles (a fresh connection for every operation); the
// files factory, the clock, the wait and the tone-set look-ups are given, so that tests can
// drive the rules without servers or threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "alerts/registry.h"
#include "redundancy/config.h"

namespace halvane {

class SharedFiles;

struct TrackingServices {
  // Opens the shared files for the configured access mode (server or local).
  std::function<std::unique_ptr<SharedFiles>()> files;
  std::function<double()> now;
  std::function<void(double)> wait;
  // The tone set's ignoreAfter; throws when the tone set is no longer loaded.
  std::function<double(const std::string& description)> ignore_after;
  // Starts reset_tones(delay, description) on a short-lived thread of its own.
  std::function<void(double delay, const std::string& description)> reset_tones;
};

// Services for the running program: files by the config's access mode, the system clock,
// wait_sec; the tone-set look-ups must still be filled.
TrackingServices default_tracking_services(const RedundancyConfig& config);

class ToneTracking {
 public:
  ToneTracking(RedundancyConfig config, TrackingServices services);

  // At start-up, for every instance of the set (primary or backup).
  void startup_clearing() const;
  // The backup's wait and duplicate check: removes duplicates from `notify_list` (a copy of
  // the group). Throws when the file cannot be read or parsed; entries already removed stay
  // removed.
  void backup_check(const AlertGroup& group_copy, AlertGroup& notify_list, double alert_time) const;
  // Appends the tracking line of a delivered entry; failures are logged, never thrown.
  void tracking_line(const AlertEntry& entry, double owner_alert_time) const;

  const RedundancyConfig& config() const { return config_; }

 private:
  RedundancyConfig config_;
  TrackingServices services_;
};

}  // namespace halvane
