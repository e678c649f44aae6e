/*
 * Stores heard tone sequences as one JSON object per line in a size-limited file and reads them
 * back newest first. record serializes an entry, moves a full file aside and appends; recent
 * parses both the old and the current file. One mutex covers both, so a reader does not meet the
 * files halfway through a move.
 */
#include "detection/heard_log.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace halvane {

using nlohmann::json;

std::string heard_to_json(const Heard& heard) {
  json tones = json::array();
  for (const HeardTone& t : heard.tones) tones.push_back({{"hz", t.hz}, {"seconds", t.seconds}});
  json entry{{"time", heard.time},
             {"tones", tones},
             {"nearest", heard.nearest},
             {"why", heard.why},
             {"line", heard.line}};
  if (!heard.clip.empty()) entry["clip"] = heard.clip;
  // Indent -1 keeps the entry on one line, with newlines inside strings escaped. The replace
  // handler substitutes invalid UTF-8, where the default would throw.
  return entry.dump(-1, ' ', false, json::error_handler_t::replace);
}

Heard heard_from_json(const std::string& text) {
  const json j = json::parse(text);
  Heard heard;
  heard.time = j.at("time").get<double>();
  for (const json& t : j.at("tones")) {
    heard.tones.push_back({t.at("hz").get<double>(), t.at("seconds").get<double>()});
  }
  if (heard.tones.empty() || heard.tones.size() > 2) throw std::invalid_argument("no tones");
  // time and tones are required, but these fields fall back to empty when absent. A value of the
  // wrong type still throws.
  heard.nearest = j.value("nearest", "");
  heard.why = j.value("why", "");
  heard.line = j.value("line", "");
  heard.clip = j.value("clip", "");
  return heard;
}

HeardFile::HeardFile(std::string path, std::size_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

void HeardFile::record(const Heard& heard) {
  const std::string line = heard_to_json(heard) + "\n";
  std::lock_guard lock(mutex_);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  // A missing file sets ec, which skips the move and lets the append create it. If the move fails,
  // the entry still goes into the oversized file.
  if (!ec && size + line.size() > max_bytes_) {
    std::filesystem::rename(path_, path_ + ".1", ec);
    if (ec) say(Severity::warning, "could not move " + path_ + " aside: " + ec.message());
  }
  std::ofstream out(path_, std::ios::app | std::ios::binary);
  out << line;
  // Closing flushes the buffer, so the test below also sees errors that appear only on the actual
  // write.
  out.close();
  if (!out)
    say(Severity::warning,
        "could not write " + path_ + " - the tones heard are only on the console");
}

std::vector<Heard> HeardFile::recent(std::size_t limit) const {
  std::vector<Heard> all;
  std::lock_guard lock(mutex_);
  // The older file comes first, so entries are collected oldest to newest and the reversed copy
  // starts with the latest. limit applies only after both files are parsed.
  for (const std::string& file : {path_ + ".1", path_}) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      try {
        all.push_back(heard_from_json(line));
      } catch (const std::exception&) {
        // a torn or foreign line
      }
    }
  }
  std::vector<Heard> newest(all.rbegin(),
                            all.rbegin() + static_cast<long>(std::min(limit, all.size())));
  return newest;
}

}  // namespace halvane
