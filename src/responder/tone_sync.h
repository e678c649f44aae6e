// Tone sync from the responder service.
//
// With a service key set, the tone sets come from the service. vantry_updatetones asks for the
// subscriber's pager groups and the polling interval in one query, adopts the interval (seconds
// / 60, at least 0.1 minute) as update_interval (config.cfg is written only when the value
// changes), and rewrites tones.cfg with one section per group in the service's order: "ab tone"
// groups become Tone<k>, every other type Longtone<k>, counted separately. The file opens with
// the remote-origin line, so the groups' commands stay remote at every later load. It is
// replaced (by rename) after each group, so a group that cannot be written leaves the groups
// before it; a list without a single group is refused with one line and leaves it as it was.
// Any failure logs "error while updating tone info from Vantry", the reply and a trace. In
// every case the tone table is reloaded last.
//
// Syncs are serialised: a second sync (a timed reload and a settings save at once) waits until
// the first has written its file, so their writes of tones.cfg never interleave. The reload
// that ends each sync runs outside that guard; the tone loader serialises reloads itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "responder/service_client.h"
#include "settings/ini.h"
#include "settings/settings.h"

namespace halvane {

// The tone-sync query document.
extern const char* const kToneSyncDocument;

// The section for one pager group added to `doc` (the counters count from 1 and are raised).
// Throws when the group lacks a member written for its kind or the INI layer refuses a value.
void add_pager_group(IniDocument& doc, const nlohmann::json& group, int& tone_count,
                     int& longtone_count);

class ToneSync {
 public:
  ToneSync(std::shared_ptr<const ResponderClient> client, std::string tone_file,
           ConfigFile config_file, std::function<void()> readtones);

  void vantry_updatetones();

 private:
  void sync();

  std::shared_ptr<const ResponderClient> client_;
  std::string tone_file_;
  ConfigFile config_file_;
  std::function<void()> readtones_;
  std::mutex sync_mutex_;
};

}  // namespace halvane
