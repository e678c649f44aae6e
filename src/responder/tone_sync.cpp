/*
 * Fetches the subscriber's pager groups and polling interval from the service and turns them into
 * settings and an INI tone file. A sync runs under the mutex: it queries, adopts the interval,
 * then feeds each group to add_pager_group, which adds a section to one shared document that is
 * written out after every group. Errors derived from std::exception end inside the sync, so the
 * tone reload that follows still runs.
 */
#include "responder/tone_sync.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "base/trace.h"
#include "detection/tone_keys.h"
#include "settings/remote_tones.h"
#include "settings/settings.h"

namespace halvane {

// A member that the tone key table names for a kind has to be asked for here, or add_pager_group
// throws when it looks it up.
const char* const kToneSyncDocument =
    "query {getMutualPagerGroupsList {_id subscriberId name type tone_tolerance gaplength "
    "ignore_after record_delay record_seconds release_time playback_during_record "
    "post_email_command alert_command atone btone atonelength btonelength longtone "
    "longtonelength createDate},getHLVSetting(keySetting: \"pollingSeconds\"){keySetting "
    "keyValue}}";

namespace {

using nlohmann::json;

// A member's value as the file holds it: a text unchanged, a number as the reply gave it, a
// flag as 1 or 0, null as empty.
std::string value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_null()) return "";
  // dump would put quotes round a text, hence the string case above; the replace handler keeps
  // invalid UTF-8 from throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Takes a number or a decimal text, so 90 and "90" both give 1.5; a missing member throws through
// at().
double polling_minutes(const json& reply) {
  const json& value = reply.at("data").at("getHLVSetting").at("keyValue");
  double seconds = 0;
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (!value.is_string() || !parse_decimal(value.get<std::string>(), seconds)) {
    throw std::invalid_argument("pollingSeconds is not a number: " + value_text(value));
  }
  return seconds / 60;
}

}  // namespace

void add_pager_group(IniDocument& doc, const json& group, int& tone_count, int& longtone_count) {
  const json& type = group.at("type");
  const bool two_tone = type.is_string() && type.get<std::string>() == "ab tone";
  // Types "ab tone", "x", "ab tone" in turn give Tone1, Longtone1, Tone2; a type that is no string
  // counts as a long tone.
  const std::string section = two_tone ? "Tone" + std::to_string(tone_count++)
                                       : "Longtone" + std::to_string(longtone_count++);
  // The keys the service gives, in the order the file has them.
  std::vector<const ToneKey*> keys;
  for (const ToneKey& entry : tone_keys()) {
    if (entry.service != nullptr && read_by(entry, !two_tone)) keys.push_back(&entry);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const ToneKey* a, const ToneKey* b) {
    return a->service_order < b->service_order;
  });
  doc.add_section(section);
  for (const ToneKey* entry : keys) {
    // A missing member throws here with the section half filled, but sync leaves before its next
    // write, so the file does not get that section.
    doc.set(section, entry->key, value_text(group.at(entry->service)));
  }
}

ToneSync::ToneSync(std::shared_ptr<const ResponderClient> client, std::string tone_file,
                   ConfigFile config_file, std::function<void()> readtones)
    : client_(std::move(client)),
      tone_file_(std::move(tone_file)),
      config_file_(std::move(config_file)),
      readtones_(std::move(readtones)) {}

void ToneSync::vantry_updatetones() {
  sync();
  readtones_();
}

void ToneSync::sync() {
  const std::lock_guard<std::mutex> guard(sync_mutex_);
  std::optional<json> reply;
  // Stays false when the query itself throws, as there is then no reply to log.
  bool decoded = false;
  try {
    reply = client_->run_query(kToneSyncDocument, current_settings()->vantry_api_key);
    decoded = true;
    if (!reply) throw std::runtime_error("the tone query gave no reply");
    // Comes before the group list is looked at, so a bad list still leaves the new interval in
    // force.
    const double interval =
        floored_update_interval(polling_minutes(*reply), "the service's pollingSeconds");
    if (interval != current_settings()->update_interval) {
      update_settings([interval](Settings& s) { s.update_interval = interval; });
      config_file_.write(*current_settings());
    }
    IniDocument doc;
    int tones = 1;
    int longtones = 1;
    const json& groups = reply->at("data").at("getMutualPagerGroupsList");
    if (!groups.is_array()) throw std::invalid_argument("the pager group list is not a list");
    if (groups.empty()) {
      // Taken at its word, this would leave no tone set to detect.
      say("the service returned no pager group - tones.cfg and the tone sets in use are kept");
      return;
    }
    for (const json& group : groups) {
      add_pager_group(doc, group, tones, longtones);
      // The origin line keeps the service's commands known as remote at every later load.
      write_text_file(tone_file_, with_remote_origin(doc.to_string()));
    }
    say("succesfully updated tone info from Vantry");
  } catch (const std::exception& e) {
    say(Severity::warning, "error while updating tone info from Vantry");
    if (decoded) say(reply_text(reply));
    print_trace("vantry_updatetones", e);
  }
}

}  // namespace halvane
