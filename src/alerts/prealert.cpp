/*
 * Lets threads wait for an id that another thread supplies. Copies of a handle point to one state
 * with its own lock, and a handle without a state counts as settled with none.
 */
#include "alerts/prealert.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvane {

struct PrealertId::State {
  mutable std::mutex lock;
  std::condition_variable settled_cv;
  bool settled = false;
  std::optional<std::string> id;
};

PrealertId::PrealertId(std::optional<std::string> id) : state_(std::make_shared<State>()) {
  state_->settled = true;
  state_->id = std::move(id);
}

PrealertId PrealertId::pending() {
  PrealertId id;
  id.state_ = std::make_shared<State>();
  return id;
}

void PrealertId::settle(std::optional<std::string> id) const {
  if (!state_) return;
  {
    std::lock_guard hold(state_->lock);
    if (state_->settled) return;
    state_->settled = true;
    state_->id = std::move(id);
  }
  // Notified after the lock is released, so a woken thread need not block on it again.
  state_->settled_cv.notify_all();
}

bool PrealertId::settled() const {
  if (!state_) return true;
  std::lock_guard hold(state_->lock);
  return state_->settled;
}

std::optional<std::string> PrealertId::known() const {
  if (!state_) return std::nullopt;
  std::lock_guard hold(state_->lock);
  return state_->id;
}

std::optional<std::string> PrealertId::wait(double seconds) const {
  if (!state_) return std::nullopt;
  std::unique_lock hold(state_->lock);
  // A negative time becomes 0, which only checks the flag. The predicate absorbs spurious wakeups;
  // after a timeout the id is still empty.
  state_->settled_cv.wait_for(hold, std::chrono::duration<double>(seconds > 0 ? seconds : 0),
                              [this] { return state_->settled; });
  return state_->id;
}

bool operator==(const PrealertId& a, const PrealertId& b) {
  if (a.state_ == b.state_) return true;
  // The locks are taken one after another, never together. That is enough because a settled id no
  // longer changes.
  return a.settled() && b.settled() && a.known() == b.known();
}

}  // namespace halvane
