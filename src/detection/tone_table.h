// ToneConfigDict: the shared table of tone set records, keyed by cleaned description.
//
// Its order is the order in which descriptions first entered it; replacing a record keeps its
// place. Every access holds tone_config_dict_lock, the table's own mutex. Lock order across the
// program: the alert registry's lock before this one, never the other way round.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "detection/tone_set.h"

namespace halvane {

class ToneTable {
 public:
  // Stores a copy of the record. Active is carried over from a record already stored under
  // the same description, or true for a new one. Returns true when it replaced a record.
  bool store(ToneSet record);
  // Removes records whose description is not in `keep`; returns the removed descriptions.
  std::vector<std::string> remove_except(const std::set<std::string>& keep);

  std::optional<ToneSet> get(const std::string& description) const;
  // Sets Active; returns false when no record has that description.
  bool set_active(const std::string& description, bool active);
  std::vector<ToneSet> snapshot() const;
  std::size_t size() const;

  // Runs `visit` for every active record in table order while holding the lock.
  void for_each_active(const std::function<void(const ToneSet&)>& visit) const;

 private:
  // The place of a description's record; caller holds the lock. Looked up through `index_`, so
  // that storing the sets of a long tone file takes time proportional to their number.
  ToneSet* find(const std::string& description);

  mutable std::mutex tone_config_dict_lock_;
  std::vector<ToneSet> records_;
  std::unordered_map<std::string, std::size_t> index_;  // description -> place in records_
};

}  // namespace halvane
