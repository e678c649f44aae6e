/*
 * Keeps a mutex-guarded list of page groups, so that pages close in time are recorded by one
 * sequence. A page enters through join_or_create; the caller that gets true pulls later joins into
 * its own copy with group_changed or close_group, then hands that copy to leave or
 * leave_after_failure. Groups are matched by value: removal needs a copy equal to the stored
 * entries, so the copy has to be refreshed before leaving. The stale sweep trims entries
 * independently and drops the groups it empties. A closed group stays listed but takes no more
 * joins.
 */
#include "alerts/registry.h"

#include <cmath>
#include <stdexcept>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"
#include "base/wait.h"
#include "detection/tone_table.h"

namespace halvane {

namespace {

// Raised (and printed as a trace) when a leaving owner finds no group equal to its copy.
class AlertListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Equality covers description, time and pre-alert id, so a second page of the same tone set at
// another time is a different entry.
bool holds(const AlertGroup& entries, const AlertEntry& entry) {
  for (const AlertEntry& e : entries) {
    if (e == entry) return true;
  }
  return false;
}

void print_missing_group() {
  // The exception is built only to be printed in trace form; nothing is thrown, so leaving goes on
  // normally.
  print_trace("leave", AlertListError("alert_list.remove(x): x not in alert_list"));
}

}  // namespace

std::string to_text(const AlertEntry& entry) {
  std::string text = "['" + entry.description + "', " + format_decimal(entry.time) + ", ";
  const std::optional<std::string> id = entry.prealert_id.known();
  // An id is quoted, while a missing one is the bare digit 0.
  text += id ? "'" + *id + "'" : std::string("0");
  text += "]";
  return text;
}

std::string to_text(const AlertGroup& group) {
  std::string text = "[";
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (i > 0) text += ", ";
    text += to_text(group[i]);
  }
  text += "]";
  return text;
}

std::string Delay::text() const {
  if (whole) return std::to_string(static_cast<long long>(seconds));
  return format_decimal(seconds);
}

AlertRegistry::AlertRegistry(ToneTable& tones, const Clock& clock) : tones_(tones), clock_(clock) {}

void AlertRegistry::deactivate(const std::string& description) {
  tones_.set_active(description, false);
}

bool AlertRegistry::join_or_create(const AlertEntry& entry, AlertGroup& group_copy) {
  std::lock_guard<std::mutex> hold(alert_list_lock_);
  // Set before the search, so a page that joins gets back only its own entry, not the group it
  // joined.
  group_copy = AlertGroup{entry};
  for (Group& group : alert_list_) {
    if (group.closed) continue;  // its owner no longer records: a join would never be delivered
    for (const AlertEntry& registered : group.entries) {
      const double difference = entry.time - registered.time;
      // Any entry can match, so a group may span more than the window: with entries at 100 and
      // 115, a page at 130 is 30 s from the first but 15 s from the second, and joins.
      if (std::fabs(difference) < kStackWindow && difference != 0) {
        say("found a new tone to add to an existing alert thread - killing this one");
        // This may reallocate the vector being walked, so the function must return without
        // continuing the loop.
        group.entries.push_back(entry);
        say(text_locked());
        return false;
      }
    }
  }
  say("starting new alert at " + format_decimal(clock_.now()));
  alert_list_.push_back(Group{entry, AlertGroup{entry}, false});
  say(text_locked());
  return true;
}

bool AlertRegistry::group_changed(const AlertEntry& own, AlertGroup& group_copy,
                                  bool close_if_unchanged) {
  std::lock_guard<std::mutex> hold(alert_list_lock_);
  for (const Group& group : alert_list_) {
    // A sweep that removed another entry counts as a change too, so the copy can shrink as well as
    // grow.
    if (holds(group.entries, own) && group.entries != group_copy) {
      group_copy = group.entries;
      return true;
    }
  }
  // Reached only when no change was found. After a change the group stays open, and the caller has
  // to ask again to get it closed.
  if (close_if_unchanged) {
    auto owned = owned_by(own);
    if (owned != alert_list_.end()) owned->closed = true;
  }
  return false;
}

void AlertRegistry::close_group(const AlertEntry& own, AlertGroup& group_copy) {
  // Refreshing and closing share one hold of the lock, so no page can join between the two and be
  // missed by the copy.
  std::lock_guard<std::mutex> hold(alert_list_lock_);
  for (const Group& group : alert_list_) {
    if (holds(group.entries, own) && group.entries != group_copy) {
      group_copy = group.entries;
      break;
    }
  }
  auto owned = owned_by(own);
  if (owned != alert_list_.end()) owned->closed = true;
}

void AlertRegistry::leave(const AlertGroup& group_copy) {
  say("RETURNING AND REMOVING STUFF HERE at " + format_decimal(clock_.now()));
  std::lock_guard<std::mutex> hold(alert_list_lock_);
  if (!group_copy.empty()) {
    // A group left behind (the sweep changed it) takes no more pages.
    auto owned = owned_by(group_copy.front());
    if (owned != alert_list_.end()) owned->closed = true;
  }
  bool removed = false;
  for (auto it = alert_list_.begin(); it != alert_list_.end(); ++it) {
    // The whole vectors must match, in order; a single extra or swept entry leaves the group in
    // the list.
    if (it->entries == group_copy) {
      alert_list_.erase(it);
      removed = true;
      break;
    }
  }
  if (!removed) {
    say("alert_list_local:  " + to_text(group_copy));
    print_missing_group();
  }
  say("alert_list:  " + text_locked());
}

AlertGroup AlertRegistry::leave_after_failure(const AlertGroup& group_copy) {
  say("something went wrong in alert thread - removing alert_list_local:  " + to_text(group_copy));
  std::lock_guard<std::mutex> hold(alert_list_lock_);
  // The copy is the answer when no group has this owner any more, for instance after the sweep
  // emptied and dropped it.
  AlertGroup held = group_copy;
  if (!group_copy.empty()) {
    auto owned = owned_by(group_copy.front());
    if (owned != alert_list_.end()) {
      owned->closed = true;
      held = owned->entries;
    }
  }
  for (auto it = alert_list_.begin(); it != alert_list_.end(); ++it) {
    // Compared with the caller's copy, not with held: a group that differs stays listed, closed,
    // until the sweep has emptied it.
    if (it->entries == group_copy) {
      alert_list_.erase(it);
      return held;
    }
  }
  print_missing_group();
  return held;
}

void AlertRegistry::clear_stale_alerts() {
  const double now = clock_.now();
  say("checking for stale alerts to clear out  " + format_decimal(now));
  try {
    std::lock_guard<std::mutex> hold(alert_list_lock_);
    for (Group& group : alert_list_) {
      // Walks a copy, because erasing from group.entries would invalidate the loop's iterators.
      const AlertGroup walk = group.entries;
      for (const AlertEntry& entry : walk) {
        // Strictly older: at 1000, an entry from 700 stays and one from 699 goes.
        if (now - entry.time > kStaleAge) {
          say("found a stale alert to clear out:  " + to_text(entry));
          // Runs with the list lock held, so the delay must be zero; a real wait would block every
          // other registry call that needs the lock.
          reset_tones(Delay(0), entry.description);
          for (auto it = group.entries.begin(); it != group.entries.end(); ++it) {
            if (*it == entry) {
              group.entries.erase(it);
              break;
            }
          }
        }
      }
    }
    // Empty groups go only after the walk, since erasing one inside the loop would invalidate the
    // iterator in use.
    alert_list_.remove_if([](const Group& group) { return group.entries.empty(); });
  } catch (const std::exception& e) {
    print_trace("clear_stale_alerts", e);
  } catch (...) {
    print_current_trace("clear_stale_alerts");
  }
}

bool AlertRegistry::empty() const {
  std::lock_guard<std::mutex> hold(alert_list_lock_);
  return alert_list_.empty();
}

std::string AlertRegistry::text() const {
  std::lock_guard<std::mutex> hold(alert_list_lock_);
  return text_locked();
}

void AlertRegistry::reset_tones(Delay delay, const std::string& description) {
  wait_sec(delay.seconds);
  reactivate(delay, description);
}

// Touches neither the list nor its lock, which lets the sweep reach it while holding that lock.
void AlertRegistry::reactivate(Delay delay, const std::string& description) {
  say("Adding " + description + " detection back to active after " + delay.text() +
      " second delay");
  tones_.set_active(description, true);
}

// The caller must hold alert_list_lock_. Members that already hold it use this instead of text(),
// which would lock the non-recursive mutex a second time.
std::string AlertRegistry::text_locked() const {
  std::string text = "[";
  bool first = true;
  for (const Group& group : alert_list_) {
    if (!first) text += ", ";
    first = false;
    text += to_text(group.entries);
  }
  text += "]";
  return text;
}

// Needs the lock held, and the iterator is good only while that hold lasts. It compares the stored
// owner, so a group is found even when its entries no longer include that page.
std::list<AlertRegistry::Group>::iterator AlertRegistry::owned_by(const AlertEntry& own) {
  for (auto it = alert_list_.begin(); it != alert_list_.end(); ++it) {
    if (it->owner == own) return it;
  }
  return alert_list_.end();
}

}  // namespace halvane
