/*
 * Turns a page event into what the channels send: the stage's word, the JSON object and the title.
 * The functions keep no state, so any thread can call them.
 */
#include "delivery/page_event.h"

#include <cmath>
#include <ctime>
#include <filesystem>

#include "base/calendar.h"

namespace halvane {

const char* stage_name(PageStage stage) {
  switch (stage) {
    case PageStage::Detected:
      return "page";
    case PageStage::Recorded:
      return "recording";
    case PageStage::Delivered:
      return "delivered";
  }
  // Reached only by a value outside the enumerators.
  return "page";
}

namespace {
// Floor keeps the fraction from 0 up, also for times before 1970. Rounding can still reach 1000:
// 12.9996 gives 1000 ms, which is held at 999 so that the field keeps three digits and the second
// stays 12.
std::string iso_time(double unix_seconds) {
  const auto whole = static_cast<std::time_t>(std::floor(unix_seconds));
  const int millis =
      static_cast<int>(std::lround((unix_seconds - std::floor(unix_seconds)) * 1000));
  std::tm utc{};
  utc_calendar(whole, utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                millis > 999 ? 999 : millis);
  return text;
}
}  // namespace

nlohmann::json event_json(const PageEvent& event, const std::string& instance) {
  nlohmann::json j = {{"event", stage_name(event.stage)},
                      {"id", event.id},
                      {"time", iso_time(event.time)},
                      {"description", event.description},
                      {"tone_set", event.description},
                      {"frequencies", event.frequencies},
                      {"instance", instance}};
  if (event.stage == PageStage::Recorded) {
    // Only the file name goes out, not the local directory; an empty string says there is no MP3.
    j["recording"] = event.mp3_path.empty()
                         ? std::string()
                         : std::filesystem::path(event.mp3_path).filename().string();
  }
  if (event.stage == PageStage::Delivered) j["results"] = event.results;
  return j;
}

std::string page_title(const PageEvent& event) { return event.description + " page"; }

}  // namespace halvane
