// The instance heartbeat monitor: every instance of a redundant set with its files on a server
// checks in on the instance tracking file and watches the others.
//
// One check (redundant_HLV_check) fetches the file, rewrites the own line with the current
// time, mails the administrator a down notice for every other instance silent for more than
// redundant_down_alert_time seconds and marks its line with a tab and "1" (so the notice goes
// once), and, when it finds its own line marked, mails a back-online notice about itself. Lines
// without a tab or longer than 4 kB are dropped; every other line is carried over with exactly one
// line end. The new content replaces the file whole (temporary name, then rename). Any failure to
// reach, log in to or read from the server ends the check before anything is written; the next
// check comes one interval later. The file has no lock: two instances that check in at the same
// moment can lose one check-in, which that instance's next check brings back.
//
// The main loop starts a check on a thread of its own every 0.33 x redundant_down_alert_time
// seconds, from its first cycle, when the set is redundant and file_access is "ftp".
#pragma once

#include <functional>
#include <memory>

#include "redundancy/config.h"

namespace halvane {

class Mailer;
class SharedFiles;

struct HeartbeatServices {
  std::function<std::unique_ptr<SharedFiles>()> files;
  Mailer* mailer = nullptr;
  std::function<double()> now;
};

// Whether the main loop runs the heartbeat monitor, and how often (seconds).
bool heartbeat_enabled(const RedundancyConfig& config);
double heartbeat_interval(const RedundancyConfig& config);

void redundant_HLV_check(const RedundancyConfig& config, const HeartbeatServices& services);

}  // namespace halvane
