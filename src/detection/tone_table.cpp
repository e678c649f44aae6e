#include "detection/tone_table.h"

#include <algorithm>

namespace halvane {

bool ToneTable::store(ToneSet record) {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  auto it = std::find_if(records_.begin(), records_.end(), [&](const ToneSet& stored) {
    return stored.description == record.description;
  });
  if (it != records_.end()) {
    record.Active = it->Active;
    *it = std::move(record);
    return true;
  }
  record.Active = true;
  records_.push_back(std::move(record));
  return false;
}

std::vector<std::string> ToneTable::remove_except(const std::set<std::string>& keep) {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  std::vector<std::string> removed;
  auto gone = std::stable_partition(records_.begin(), records_.end(), [&](const ToneSet& r) {
    return keep.count(r.description) != 0;
  });
  for (auto it = gone; it != records_.end(); ++it) removed.push_back(it->description);
  records_.erase(gone, records_.end());
  return removed;
}

std::optional<ToneSet> ToneTable::get(const std::string& description) const {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  for (const auto& r : records_) {
    if (r.description == description) return r;
  }
  return std::nullopt;
}

bool ToneTable::set_active(const std::string& description, bool active) {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  for (auto& r : records_) {
    if (r.description == description) {
      r.Active = active;
      return true;
    }
  }
  return false;
}

std::vector<ToneSet> ToneTable::snapshot() const {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  return records_;
}

std::size_t ToneTable::size() const {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  return records_.size();
}

void ToneTable::for_each_active(const std::function<void(const ToneSet&)>& visit) const {
  std::lock_guard<std::mutex> lock(tone_config_dict_lock_);
  for (const auto& r : records_) {
    if (r.Active) visit(r);
  }
}

}  // namespace halvane
