/*
 * Builds the tracking from the configuration file and connects it to the alert sequence and the
 * tone tables. start_redundancy must run first, since its result supplies the configuration and
 * the tracking that add_redundancy_hooks puts into the hooks. heartbeat_check stands apart and
 * returns a function that does one check per call.
 */
#include "redundancy/wiring.h"

#include <optional>
#include <stdexcept>
#include <thread>

#include "alerts/sequence.h"
#include "base/format.h"
#include "base/trace.h"
#include "redundancy/heartbeat.h"
#include "redundancy/shared_files.h"

namespace halvane {

Redundancy start_redundancy(const std::string& config_path, ToneTable& tones,
                            AlertRegistry& registry) {
  Redundancy redundancy;
  redundancy.config = read_redundant_cfg(config_path);
  TrackingServices services = default_tracking_services(redundancy.config);
  // The look-ups keep plain pointers to the tone table and the registry, so both must outlive the
  // tracking and every hook that shares it.
  ToneTable* table = &tones;
  services.ignore_after = [table](const std::string& description) {
    // Looked up at the moment of the call, so a tone set changed since start-up gives its current
    // ignoreAfter.
    std::optional<ToneSet> record = table->get(description);
    if (!record) throw std::out_of_range("no tone set " + description + " is loaded");
    return record->ignoreAfter;
  };
  AlertRegistry* alerts = &registry;
  services.reset_tones = [alerts](double delay, const std::string& description) {
    reactivate_after(*alerts, Delay(delay), description);
  };
  // Both look-ups must be filled before this line, because the services are moved into the
  // tracking here.
  auto tracking = std::make_shared<ToneTracking>(redundancy.config, std::move(services));
  tracking->startup_clearing();
  redundancy.tracking = std::move(tracking);
  return redundancy;
}

void add_redundancy_hooks(AlertHooks& hooks, const Redundancy& redundancy) {
  const RedundancyConfig& config = redundancy.config;
  hooks.redundant_member = [member = config.redundant] { return member; };
  hooks.redundant_delay = [delay = config.redundant_delay] { return delay; };
  hooks.redundant_alias = [alias = config.redundant_instance_alias] { return alias; };
  // Both hooks below share this reference, so the tracking lives on even when the Redundancy
  // object is gone.
  std::shared_ptr<const ToneTracking> tracking = redundancy.tracking;
  hooks.backup_check = [tracking](const AlertGroup& group_copy, AlertGroup& notify_list,
                                  double alert_time) {
    tracking->backup_check(group_copy, notify_list, alert_time);
  };
  hooks.tracking_line = [tracking](const AlertEntry& entry, double owner_alert_time) {
    tracking->tracking_line(entry, owner_alert_time);
  };
}

std::function<void()> heartbeat_check(const RedundancyConfig& config, Mailer* mailer) {
  // The configuration is copied, but the mailer is a bare pointer that must stay valid as long as
  // the returned function may run.
  return [config, mailer] {
    HeartbeatServices services;
    // Server access is used here whatever file_access says, unlike the tracking's own factory.
    services.files = [config] { return make_server_files(config); };
    services.mailer = mailer;
    services.now = [] { return now_seconds(); };
    redundant_HLV_check(config, services);
  };
}

}  // namespace halvane
