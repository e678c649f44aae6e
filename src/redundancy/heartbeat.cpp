/*
 * Performs one heartbeat pass over the instance tracking file: fetch it, build the complete new
 * text in memory, then replace the file with that text. The third field of a line is the only
 * memory of a sent down notice, so the passes of all instances coordinate through the file and
 * keep no state here. Errors are logged or traced within the pass, and a failure before the
 * replace step leaves the stored file as it was.
 */
#include "redundancy/heartbeat.h"

#include <cmath>

#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"
#include "delivery/mail.h"
#include "delivery/transfer_error.h"
#include "redundancy/shared_files.h"
#include "redundancy/text_lines.h"

namespace halvane {
namespace {

using Stage = TransferError::Stage;

// The FTP failure lines of the heartbeat check (fetch, then store).
std::string fetch_failure(Stage stage) {
  switch (stage) {
    case Stage::Connect:
      return "could not connect to FTP server - exiting redundant check";
    case Stage::Login:
      return "could not log in to FTP server - possibly bad credentials - exiting redunant check";
    // An operation that exceeds its time limit also arrives as Transfer, so this wording covers a
    // hung server as well as a refused file.
    case Stage::Transfer:
      break;
  }
  return "could not retrieve HLV tracking file from FTP server - exiting redunant check";
}

std::string store_failure(Stage stage) {
  switch (stage) {
    case Stage::Connect:
      return "could not connect to FTP server - exiting redundant check prior to write";
    case Stage::Login:
      return "could not login to FTP server - possibly bad credentials - exiting redundant "
             "check prior to write";
    case Stage::Transfer:
      break;
  }
  return "could not store HLV tracking file on FTP server";
}

}  // namespace

bool heartbeat_enabled(const RedundancyConfig& config) {
  // "ftp" mode includes SFTP, which is chosen by port 22; only local file sets are left out.
  return config.redundant && config.ftp_mode();
}

double heartbeat_interval(const RedundancyConfig& config) {
  // With the default of 300 this gives 99 seconds, so about three check-ins fit into the alert
  // time and a single missed one raises no notice.
  return 0.33 * config.redundant_down_alert_time;
}

void redundant_HLV_check(const RedundancyConfig& config, const HeartbeatServices& services) {
  const std::string& own = config.redundant_instance_alias;
  say("checking " + config.HLV_tracking_file + " on " + config.ftp_server + " at " +
      display_time(services.now()));
  std::unique_ptr<SharedFiles> files = services.files();
  BoundedLines content;
  try {
    content = files->fetch(config.HLV_tracking_file);
  } catch (const TransferError& e) {
    // False for SFTP, whose failures are traced with the exception's own text instead of the FTP
    // wording.
    if (files->ftp()) {
      say(Severity::warning, fetch_failure(e.stage()));
    } else {
      print_trace("redundant_HLV_check", e);
    }
    return;
  } catch (const std::exception& e) {
    print_trace("redundant_HLV_check", e);
    return;
  }

  const std::vector<std::string>& lines = content.lines;
  for (const std::string& line : lines) say(line);
  say_skipped(content, config.HLV_tracking_file);

  // Read once after the fetch, so every age in this pass and the own new time stamp refer to the
  // same moment.
  const double now = services.now();
  const auto fresh = [&] { return own + "\t" + format_decimal(now) + "\n"; };
  std::string updated;
  try {
    if (lines.empty()) {
      say("empty file, adding this entry");
      updated = fresh();
    } else {
      bool own_found = false;
      for (const std::string& line : lines) {
        if (line.find('\t') == std::string::npos) continue;
        const TabbedLine fields = parse_tabbed(line);
        double flag = 0;
        if (fields.fields.size() > 2) {
          // A third field that is not a number leaves the flag at 0, as if no notice had been
          // sent.
          if (auto third = parse_number(fields.fields[2])) {
            say("notification for " + fields.first + " already sent");
            flag = *third;
          }
        }
        // Tested before the age, so an instance returning after a long silence never reports
        // itself as down.
        if (fields.first == own) {
          own_found = true;
          say("found a duplicate for " + fields.first + " at " + format_decimal(fields.time));
          if (flag != 0) {
            const std::string body = "Halvane instance " + own + " is back online.";
            services.mailer->mail(config.redundant_admin_email, own + " Halvane back up ", body,
                                  "");
            say(body);
          }
          // The fresh line has only two fields, which removes the mark and lets a later outage
          // raise a new notice.
          updated += fresh();
        } else if (now - fields.time > config.redundant_down_alert_time && flag == 0) {
          const long long minutes = static_cast<long long>((now - fields.time) / 60);
          const std::string body = "Halvane instance " + fields.first +
                                   " has not been heard from for " + std::to_string(minutes) +
                                   " minutes";
          services.mailer->mail(config.redundant_admin_email, fields.first + " Halvane down ", body,
                                "");
          say(body);
          // The old time is written back as it was read, since only the instance itself may renew
          // its check-in.
          updated += fields.first + "\t" + fields.fields[1] + "\t1\n";
        } else {
          updated += line + "\n";
        }
      }
      // Also covers a file in which no line had a tab: the own entry is then the whole new
      // content.
      if (!own_found) updated += fresh();
    }
  } catch (const std::exception& e) {
    // Nothing has been stored yet, so marks set in this pass are dropped and the next pass judges
    // the lines again.
    print_trace("redundant_HLV_check", e);
    return;
  }
  for (const std::string& line : split_lines(updated)) say(line);

  try {
    // If making the new object throws, `files` still holds the one from the fetch, so the handlers
    // below can call ftp() on it.
    files = services.files();
    files->replace(config.HLV_tracking_file, updated);
  } catch (const TransferError& e) {
    if (files->ftp()) {
      say(Severity::warning, store_failure(e.stage()));
      // Connect and login failures are told fully by their line; a failed transfer has many
      // causes, so its exception is traced too.
      if (e.stage() == Stage::Transfer) print_trace("redundant_HLV_check", e);
    } else {
      print_trace("redundant_HLV_check", e);
    }
  } catch (const std::exception& e) {
    print_trace("redundant_HLV_check", e);
  }
}

}  // namespace halvane
