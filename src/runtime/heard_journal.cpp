/*
 * Stores heard tone sequences as journal rows and reads them back. row_of and heard_of convert
 * between the two forms, with the tone list packed into one JSON text field. heard_store chooses
 * the store: with a journal it first moves the old log files' entries in, and a failure there is
 * traced without changing the choice.
 */
#include "runtime/heard_journal.h"

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/trace.h"

namespace halvane {

namespace {

using nlohmann::json;

JournalHeard row_of(const Heard& heard) {
  json tones = json::array();
  for (const HeardTone& t : heard.tones) tones.push_back({{"hz", t.hz}, {"seconds", t.seconds}});
  JournalHeard row;
  row.time = heard.time;
  row.tones = tones.dump(-1, ' ', false, json::error_handler_t::replace);
  row.nearest = heard.nearest;
  row.why = heard.why;
  row.line = heard.line;
  row.clip = heard.clip;
  return row;
}

Heard heard_of(const JournalHeard& row) {
  Heard heard;
  heard.time = row.time;
  // Parsing without exceptions makes an unreadable text a discarded value, which is no array: the
  // entry then comes back without tones but with its other fields.
  const json tones = json::parse(row.tones, nullptr, false);
  if (tones.is_array()) {
    for (const json& t : tones) {
      if (t.is_object()) heard.tones.push_back({t.value("hz", 0.0), t.value("seconds", 0.0)});
    }
  }
  heard.nearest = row.nearest;
  heard.why = row.why;
  heard.line = row.line;
  heard.clip = row.clip;
  return heard;
}

}  // namespace

void JournalHeardStore::record(const Heard& heard) {
  try {
    journal_.add_heard(row_of(heard));
  } catch (const std::exception& e) {
    say(std::string("the tones heard could not be kept in the page journal: ") + e.what());
  }
}

std::vector<Heard> JournalHeardStore::recent(std::size_t limit) const {
  std::vector<Heard> out;
  // recent_heard is given an int, so a larger limit is capped at the int maximum instead of
  // wrapping.
  const int rows = static_cast<int>(std::min<std::size_t>(limit, std::numeric_limits<int>::max()));
  for (const JournalHeard& row : journal_.recent_heard(rows)) out.push_back(heard_of(row));
  return out;
}

std::size_t carry_over_heard_log(Journal& journal, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::vector<std::string> files{path + ".1", path};
  std::vector<std::string> present;
  for (const std::string& file : files) {
    if (fs::exists(file, ec)) present.push_back(file);
  }
  if (present.empty()) return 0;
  std::vector<Heard> newest = HeardFile(path).recent(std::numeric_limits<std::size_t>::max());
  std::vector<JournalHeard> rows;
  // recent gives the newest first; walking it backwards adds the oldest first.
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) rows.push_back(row_of(*it));
  // Written before the renames: if this throws, the files keep their names and the next start can
  // try again.
  journal.add_heard_all(rows);
  for (const std::string& file : present) {
    fs::rename(file, file + ".carried", ec);
    if (ec)
      say("could not rename " + file + " after carrying it into the page journal: " + ec.message());
  }
  return rows.size();
}

std::unique_ptr<HeardStore> heard_store(Journal* journal, const std::string& path) {
  if (!journal) return std::make_unique<HeardFile>(path);
  try {
    if (const std::size_t n = carry_over_heard_log(*journal, path); n > 0) {
      say(std::to_string(n) + " tone sequence(s) of " + path + " carried into the page journal");
    }
  } catch (const std::exception& e) {
    print_trace("carrying " + path + " into the page journal", e);
  }
  // The store keeps a reference, so the journal has to outlive it.
  return std::make_unique<JournalHeardStore>(*journal);
}

}  // namespace halvane
