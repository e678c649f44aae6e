/*
 * Keeps redundant instances from paging twice for the same tones, by way of a shared file of
 * tab-separated lines. startup_clearing empties that file, tracking_line appends a line for a
 * delivered entry, and backup_check waits, reads the lines back and removes matching entries from
 * the caller's list. The access mode in the configuration picks the server or the local branch in
 * each of them. Clearing and appending log their failures and return, while backup_check lets them
 * reach its caller.
 */
#include "redundancy/tracking.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"
#include "base/wait.h"
#include "redundancy/shared_files.h"
#include "redundancy/text_lines.h"

namespace halvane {

TrackingServices default_tracking_services(const RedundancyConfig& config) {
  TrackingServices services;
  // The configuration is captured by value because the factory is called long after the caller's
  // reference may be gone.
  services.files = [config]() -> std::unique_ptr<SharedFiles> {
    if (config.file_access == "local") return make_local_files();
    return make_server_files(config);
  };
  services.now = [] { return now_seconds(); };
  services.wait = [](double seconds) { wait_sec(seconds); };
  return services;
}

ToneTracking::ToneTracking(RedundancyConfig config, TrackingServices services)
    : config_(std::move(config)), services_(std::move(services)) {}

void ToneTracking::startup_clearing() const {
  const RedundancyConfig& c = config_;
  if (c.ftp_mode()) {
    try {
      // Missing settings throw inside the try block, so they end in the same warning as a server
      // failure and start-up goes on.
      if (c.ftp_server.empty() || c.ftp_username.empty() || c.HLV_tracking_file.empty()) {
        throw std::runtime_error("redundant.cfg lacks the server settings");
      }
      if (services_.files()->clear(c.tone_tracking_file, c.HLV_tracking_file)) {
        say("successfully created " + c.HLV_tracking_file + " on " + c.ftp_server);
      }
      say("successfully cleared " + c.tone_tracking_file + " on " + c.ftp_server);
    } catch (const std::exception& e) {
      print_trace("clearing the tracking files", e);
      say(Severity::warning, "could not clear " + c.tone_tracking_file + " or " +
                                 c.HLV_tracking_file + " on " + c.ftp_server);
    }
  } else if (c.file_access == "local") {
    try {
      services_.files()->clear(c.tone_tracking_file, "");
      say("successfully cleared " + c.tone_tracking_file);
    } catch (const std::exception& e) {
      print_trace("clearing the tracking file", e);
      say(Severity::warning, "could not clear " + c.tone_tracking_file);
    }
  }
}

void ToneTracking::backup_check(const AlertGroup& group_copy, AlertGroup& notify_list,
                                double alert_time) const {
  const RedundancyConfig& c = config_;
  const std::string delay = std::to_string(c.redundant_delay);
  if (c.ftp_mode()) {
    say("waiting " + delay + " seconds to check remote " + c.tone_tracking_file + " file on " +
        c.ftp_server + " for " + to_text(group_copy));
  } else {
    say("waiting " + delay + " seconds to check local " + c.tone_tracking_file + " file for " +
        to_text(group_copy));
  }
  say("WAITING " + format_decimal(services_.now()));
  // The wait comes before the read so that the other instances have time to append their lines;
  // reading earlier would miss them and page twice.
  services_.wait(static_cast<double>(c.redundant_delay));
  say(format_decimal(services_.now()));

  BoundedLines content;
  if (c.ftp_mode()) {
    say("checking " + c.tone_tracking_file + " on " + c.ftp_server + " for " + to_text(group_copy) +
        " at " + display_time(services_.now()));
    content = services_.files()->fetch(c.tone_tracking_file);
    for (const std::string& line : content.lines) say(line);
  } else if (c.file_access == "local") {
    say("checking " + c.tone_tracking_file + " for " + to_text(group_copy) + " at " +
        display_time(services_.now()));
    content = services_.files()->fetch(c.tone_tracking_file);
  } else {
    throw std::runtime_error("file_access \"" + c.file_access + "\" has no tracking file");
  }

  double first_time = alert_time;
  // Taken from group_copy, not from notify_list, because the loop below shrinks that list and the
  // earliest entry may be the one removed.
  for (const AlertEntry& entry : group_copy) first_time = std::min(first_time, entry.time);
  say_skipped(content, c.tone_tracking_file);
  for (const std::string& line : content.lines) {
    // A line that does not parse throws out of the loop here, and the lines after it are not
    // compared.
    const TabbedLine fields = parse_tabbed(line);
    for (auto it = notify_list.begin(); it != notify_list.end();) {
      // The line's time is compared with the group's alert time, not with the entry's own: 59.9
      // seconds apart is a duplicate, 60 is not. The inner loop goes on after a match, so one line
      // removes every entry with that description.
      if (it->description == fields.first && std::fabs(fields.time - alert_time) < 60) {
        say("found a duplicate for " + fields.first + " at " + format_decimal(fields.time));
        // Copied before the erase, which destroys the element that the description and time below
        // are read from.
        const AlertEntry entry = *it;
        it = notify_list.erase(it);
        // The delay has already been spent waiting, so it comes off the ignore time. With an
        // ignore time of 60, a delay of 20 and an entry heard 3 seconds after the first, the reset
        // is 60 - 20 + 3 = 43 seconds. With an ignore time of 10 it would be -7, which becomes 0.
        double reset = services_.ignore_after(entry.description) -
                       static_cast<double>(c.redundant_delay) + (entry.time - first_time);
        services_.reset_tones(std::max(reset, 0.0), entry.description);
      } else {
        ++it;
      }
    }
  }
}

void ToneTracking::tracking_line(const AlertEntry& entry, double owner_alert_time) const {
  const RedundancyConfig& c = config_;
  // backup_check matches on the first two fields, so their order must stay; the delay in the third
  // is not used there. The line end keeps the next append from joining this line.
  const std::string line = entry.description + "\t" + format_decimal(owner_alert_time) + "\t" +
                           std::to_string(c.redundant_delay) + "\n";
  if (c.ftp_mode()) {
    try {
      services_.files()->append(c.tone_tracking_file, line);
      say("successfully updated " + c.tone_tracking_file + " on " + c.ftp_server + " with " +
          entry.description + " at " + display_time(services_.now()));
    } catch (const std::exception& e) {
      print_trace("writing the tracking line", e);
      say(Severity::warning, "could not update " + c.tone_tracking_file + " on " + c.ftp_server +
                                 " with " + entry.description);
    }
  } else if (c.file_access == "local") {
    try {
      services_.files()->append(c.tone_tracking_file, line);
      say("successfully updated " + c.tone_tracking_file + " with " + entry.description + " at " +
          display_time(services_.now()));
    } catch (const std::exception& e) {
      print_trace("writing the tracking line", e);
      say(Severity::warning, "could not update " + c.tone_tracking_file + " with " +
                                 entry.description + " at " + display_time(services_.now()));
    }
  }
}

}  // namespace halvane
