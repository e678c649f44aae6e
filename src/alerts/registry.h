// The alert registry: pages heard within 20 seconds of each other become one alert group.
//
// An entry is one page (description, alert time, pre-alert id or 0; the id may still be on its
// way, see alerts/prealert.h). The first sequence to reach the registry owns a new group and
// records once; a page whose alert time lies within 20 s (absolute difference, not exactly 0)
// of any entry of an open group joins it and ends.
// The owner notices joins through the group change check while it records; once its recording
// loop has ended the group is closed to joins, so a later page opens a group of its own and is
// recorded and delivered. The stale sweep removes entries older than 300 s and reactivates
// their tone sets. Lock order: alert_list_lock before the tone table's lock.
#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alerts/prealert.h"

namespace halvane {

class Clock;
class ToneTable;

struct AlertEntry {
  std::string description;
  double time = 0;
  PrealertId prealert_id;  // none is the number 0
  bool operator==(const AlertEntry&) const = default;
};
using AlertGroup = std::vector<AlertEntry>;

// "['desc', 1734273123.4567, 0]" / "['desc', 1.5, 'id']"
std::string to_text(const AlertEntry& entry);
// "[[...], [...]]"
std::string to_text(const AlertGroup& group);

// A delay as it was passed: a whole number prints as digits ("0"), a decimal with its
// fraction ("60.0").
struct Delay {
  double seconds = 0;
  bool whole = true;
  Delay(int s) : seconds(s), whole(true) {}
  Delay(long long s) : seconds(static_cast<double>(s)), whole(true) {}
  Delay(double s) : seconds(s), whole(false) {}
  std::string text() const;
};

class AlertRegistry {
 public:
  static constexpr double kStackWindow = 20.0;
  static constexpr double kStaleAge = 300.0;

  AlertRegistry(ToneTable& tones, const Clock& clock);

  // Sets Active false for the description.
  void deactivate(const std::string& description);

  // Joins an open group (returns false: the caller ends) or creates a new group (returns
  // true: the caller owns it). group_copy becomes the one-entry group of `entry`.
  bool join_or_create(const AlertEntry& entry, AlertGroup& group_copy);

  // The group change check. When the group that holds `own` differs from group_copy, the copy
  // is replaced and true returned. With close_if_unchanged, an unchanged group is closed to
  // joins in the same hold of the lock (the last chunk of the recording loop).
  bool group_changed(const AlertEntry& own, AlertGroup& group_copy, bool close_if_unchanged);
  // Closes the group that holds `own` to joins, refreshing group_copy first when it changed.
  void close_group(const AlertEntry& own, AlertGroup& group_copy);

  // Normal end of an owning sequence: prints its lines and removes the group equal to the copy.
  void leave(const AlertGroup& group_copy);
  // Failure path: prints its line and removes the group equal to the copy. Returns the entries
  // of the group that held the owner's entry (or the copy), so that the caller can reactivate
  // the ones it did not deliver.
  AlertGroup leave_after_failure(const AlertGroup& group_copy);

  // The stale sweep (main loop, every 300 s).
  void clear_stale_alerts();
  bool empty() const;
  std::string text() const;

  // Waits `delay` (wait_sec), prints the "Adding ..." line and sets Active true.
  void reset_tones(Delay delay, const std::string& description);
  // The same without the wait, for a caller that has waited out `delay` itself.
  void reactivate(Delay delay, const std::string& description);

 private:
  struct Group {
    AlertEntry owner;  // the entry that created the group, kept even after the sweep drops it
    AlertGroup entries;
    bool closed = false;
  };
  std::string text_locked() const;
  std::list<Group>::iterator owned_by(const AlertEntry& own);

  ToneTable& tones_;
  const Clock& clock_;
  mutable std::mutex alert_list_lock_;
  std::list<Group> alert_list_;
};

}  // namespace halvane
