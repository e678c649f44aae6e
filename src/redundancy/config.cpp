/*
 * Turns the first section of an INI file into a RedundancyConfig. Missing keys and unreadable
 * numbers both surface as exceptions, which one handler in read_redundant_cfg traces, so the
 * caller always gets a config back and never an exception from parsing a value. Membership and
 * delay are set last, as the sign that everything before them succeeded.
 */
#include "redundancy/config.h"

#include <filesystem>
#include <stdexcept>

#include "base/trace.h"
#include "settings/ini.h"

namespace halvane {
namespace {

class MissingKey : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string needed(const IniDocument& doc, const std::string& section, const std::string& key) {
  auto value = doc.get(section, key);
  if (!value) throw MissingKey("'" + key + "'");
  return *value;
}

// Blanks around the number are accepted, other trailing text is not: "30 " gives 30, while "30s"
// and "1.5" throw because stoll stops before the end.
long long whole_number(const std::string& text, const std::string& key) {
  size_t used = 0;
  long long value = std::stoll(text, &used);
  while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) ++used;
  if (used != text.size()) throw std::invalid_argument("not a whole number for " + key);
  return value;
}

}  // namespace

RedundancyConfig read_redundant_cfg(const std::string& path) {
  RedundancyConfig config;
  if (!std::filesystem::exists(path)) return config;
  IniDocument doc;
  try {
    doc = IniDocument::read_file(path);
  } catch (const IniError&) {
    return config;  // not valid INI: the instance runs alone, without a message
  }
  // Held apart from config because the default alias needs the delay before the remaining keys
  // have been checked.
  long long delay = 0;
  try {
    auto sections = doc.sections();
    if (sections.empty()) throw MissingKey("no section in " + path);
    const std::string& s = sections.front();
    config.file_access = needed(doc, s, "file_access");
    config.tone_tracking_file = needed(doc, s, "tone_tracking_file");
    delay = whole_number(needed(doc, s, "redundant_delay"), "redundant_delay");
    if (auto v = doc.get(s, "redundant_down_alert_time")) {
      config.redundant_down_alert_time = std::stod(*v);
    }
    // The heartbeat check finds this instance's line by the alias, so two instances with the same
    // delay need aliases of their own.
    config.redundant_instance_alias =
        doc.get(s, "redundant_instance_alias")
            .value_or("HLV delay of " + std::to_string(delay) + " seconds");
    if (config.ftp_mode()) {
      config.ftp_server = needed(doc, s, "ftp_server");
      if (auto v = doc.get(s, "ftp_port")) config.ftp_port = whole_number(*v, "ftp_port");
      config.ftp_username = needed(doc, s, "ftp_username");
      config.ftp_password = needed(doc, s, "ftp_password");
      config.HLV_tracking_file = needed(doc, s, "hlv_tracking_file");
      config.redundant_admin_email = needed(doc, s, "redundant_admin_email");
    }
    // Reached only when nothing above threw. After a failure the fields read so far stay filled,
    // so callers must test `redundant` and not, say, file_access alone.
    config.redundant = true;
    config.redundant_delay = delay;
  } catch (const std::exception& e) {
    print_trace("reading " + path, e);
  }
  return config;
}

}  // namespace halvane
