/*
 * Keeps the tone sets in a vector, which fixes their order, and a map from description to place in
 * that vector. The two must always agree, so whatever adds or removes records updates both under
 * the one mutex. Lookups by description go through the map, and readers receive copies that later
 * changes do not touch.
 */
#include "detection/tone_table.h"

#include <algorithm>

namespace halvane {

ToneSet* ToneTable::find(const std::string& description) {
  const auto it = index_.find(description);
  return it == index_.end() ? nullptr : &records_[it->second];
}

bool ToneTable::store(ToneSet record) {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  if (ToneSet* stored = find(record.description)) {
    // Carried over before the move below overwrites the whole stored record; otherwise storing a
    // set again would switch a deactivated one back on.
    record.Active = stored->Active;
    *stored = std::move(record);
    return true;
  }
  record.Active = true;
  // Must come before push_back: size() is still the new record's place (3 when three are stored),
  // and the move empties the description.
  index_.emplace(record.description, records_.size());
  records_.push_back(std::move(record));
  return false;
}

std::vector<std::string> ToneTable::remove_except(const std::set<std::string>& keep) {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  std::vector<std::string> removed;
  // Stable, so the kept records stay in table order: keeping A and C of A, B, C gives A, C, B,
  // with `gone` at B.
  auto gone = std::stable_partition(records_.begin(), records_.end(), [&](const ToneSet& r) {
    return keep.count(r.description) != 0;
  });
  for (auto it = gone; it != records_.end(); ++it) removed.push_back(it->description);
  records_.erase(gone, records_.end());
  // Removal shifts the later records forward, so every place is counted anew.
  index_.clear();
  for (std::size_t i = 0; i < records_.size(); ++i) index_.emplace(records_[i].description, i);
  return removed;
}

std::optional<ToneSet> ToneTable::get(const std::string& description) const {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  const auto it = index_.find(description);
  if (it == index_.end()) return std::nullopt;
  return records_[it->second];
}

bool ToneTable::set_active(const std::string& description, bool active) {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  ToneSet* stored = find(description);
  if (stored == nullptr) return false;
  stored->Active = active;
  return true;
}

std::vector<ToneSet> ToneTable::snapshot() const {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  return records_;
}

std::size_t ToneTable::size() const {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  return records_.size();
}

// The mutex is not recursive: `visit` must not call back into this table, and a slow one holds up
// every other user.
void ToneTable::for_each_active(const std::function<void(const ToneSet&)>& visit) const {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  for (const auto& r : records_) {
    if (r.Active) visit(r);
  }
}

}  // namespace halvane
