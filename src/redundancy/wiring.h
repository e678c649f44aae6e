// Start-up of redundancy: redundant.cfg read, the shared tracking files cleared, and the
// alert sequence's hooks and the heartbeat check that connect a running station to the other
// members of its set.
//
// The tracking reactivates a dropped tone set through the registry on a thread of its own, so
// that a backup's check never waits out an ignore time. Each hook holds its own copies of the
// configuration and a shared reference to the tracking, so hooks outlive nothing they use. The
// heartbeat check is run by the caller's timer, off the main-loop thread (it reaches servers).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "alerts/registry.h"
#include "alerts/sequence.h"
#include "detection/tone_table.h"
#include "redundancy/config.h"
#include "redundancy/tracking.h"

namespace halvane {

class Mailer;

struct Redundancy {
  RedundancyConfig config;
  std::shared_ptr<const ToneTracking> tracking;
};

// Reads `config_path` (redundant.cfg) and clears the shared tracking files.
Redundancy start_redundancy(const std::string& config_path, ToneTable& tones,
                            AlertRegistry& registry);

// Sets the sequence's redundancy hooks: membership, delay, alias, backup check and tracking
// lines.
void add_redundancy_hooks(AlertHooks& hooks, const Redundancy& redundancy);

// One instance heartbeat check against the configured servers.
std::function<void()> heartbeat_check(const RedundancyConfig& config, Mailer* mailer);

}  // namespace halvane
