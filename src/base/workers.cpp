/*
 * Runs work on owned threads and settles what happens to each thread at the end. Workers report
 * their end through a shared flag set under the set's mutex; finished threads are moved out under
 * that mutex and joined after it is released. Threads that do not end in time go to a process-wide
 * list, which an exit handler looks at once more. The Scheduler keeps pending tasks in two maps,
 * one ordered by due time and one by id, that change together under its mutex.
 */
#include "base/workers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/trace.h"
#include "base/wait.h"

namespace halvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A wait on a set also ends at the process-wide stop, which does not signal the set: it is
// looked at every slice.
constexpr auto kStopSlice = std::chrono::milliseconds(50);

SteadyClock::time_point steady_after(double seconds) {
  // The cap keeps the conversion to clock ticks in range; a negative time becomes zero, so the
  // deadline is now.
  const double capped = std::clamp(seconds, 0.0, 365.0 * 86400.0);
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(capped));
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// Threads whose owner gave up on them. They stay here, joinable, until they are seen finished
// at a later abandonment; the ones still running when the process ends end with it.
struct Abandoned {
  std::mutex mutex;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
};

Abandoned& abandoned() {
  // Never deleted, because destroying a joinable std::thread calls std::terminate.
  static auto* list = new Abandoned;  // abandoned threads may run until the process ends
  return *list;
}

// Joins the abandoned threads that have finished, and adds `thread` (when given) to the list;
// true when some are still running.
bool join_finished_abandoned(std::thread thread = {},
                             std::shared_ptr<std::atomic<bool>> done = nullptr) {
  std::vector<std::thread> finished;
  bool running = false;
  {
    Abandoned& a = abandoned();
    std::lock_guard hold(a.mutex);
    for (auto it = a.threads.begin(); it != a.threads.end();) {
      if (it->second->load()) {
        finished.push_back(std::move(it->first));
        it = a.threads.erase(it);
      } else {
        running = true;
        ++it;
      }
    }
    // Added after the scan, so the return value speaks only of threads listed earlier.
    if (thread.joinable()) a.threads.emplace_back(std::move(thread), std::move(done));
  }
  for (std::thread& t : finished) t.join();
  return running;
}

void abandon(std::thread thread, std::shared_ptr<std::atomic<bool>> done) {
  join_finished_abandoned(std::move(thread), std::move(done));
}

// Every live set, so that threads that have finished are joined when the process ends normally
// (a set that lives as long as the process joins its finished workers only at its next start).
struct LiveSets {
  std::mutex mutex;
  std::vector<WorkerSet*> sets;
};

LiveSets& live_sets() {
  static auto* sets = new LiveSets;  // used until the last set goes
  return *sets;
}

void join_finished_at_exit() {
  {
    LiveSets& live = live_sets();
    std::lock_guard hold(live.mutex);
    // Holding the list's mutex keeps each set alive here, since its destructor must unregister
    // first.
    for (WorkerSet* set : live.sets) set->join_finished();
  }
  // Abandoned threads that were let go just before the end are given a moment to finish.
  const SteadyClock::time_point deadline = steady_after(0.5);
  while (join_finished_abandoned() && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void register_set(WorkerSet* set) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(join_finished_at_exit); });
  LiveSets& live = live_sets();
  std::lock_guard hold(live.mutex);
  live.sets.push_back(set);
}

void unregister_set(WorkerSet* set) {
  LiveSets& live = live_sets();
  std::lock_guard hold(live.mutex);
  std::erase(live.sets, set);
}

}  // namespace

void abandon_thread(const std::string& owner, const std::string& name, std::thread thread) {
  if (!thread.joinable()) return;
  say(owner + ": left " + name + " running - it ends by itself");
  // Nothing sets this flag, so the list keeps the thread until the process ends.
  abandon(std::move(thread), std::make_shared<std::atomic<bool>>(false));
}

// Shared by the set and its workers, so an abandoned worker can still lock and notify after the
// set is gone.
struct WorkerSet::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a worker finished or a stop was requested
  bool stop = false;
};

WorkerSet::WorkerSet(std::string owner, double grace)
    : owner_(std::move(owner)), grace_(grace), state_(std::make_shared<State>()) {
  register_set(this);
}

WorkerSet::~WorkerSet() {
  // Unregistering comes first so that the exit handler cannot reach a set being torn down; the
  // stop comes before the join so that waiting workers can end within the grace.
  unregister_set(this);
  request_stop();
  join(grace_);
}

void WorkerSet::join_finished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard hold(state_->mutex);
    join_finished_locked(finished);
  }
  for (std::thread& t : finished) t.join();
}

// The caller must hold state_->mutex, and join the threads in finished after releasing it.
void WorkerSet::join_finished_locked(std::vector<std::thread>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerSet::start(std::string name, std::function<void()> work) {
  std::vector<std::thread> finished;
  {
    // The lock is held until the worker is listed, so even work that returns at once cannot set
    // its flag before its entry exists.
    std::lock_guard hold(state_->mutex);
    join_finished_locked(finished);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([state = state_, done, name, work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& e) {
        print_trace(name, e);
      } catch (...) {
        print_current_trace(name);
      }
      {
        std::lock_guard hold(state->mutex);
        // Set under the mutex so that join() cannot check the flag, miss the change and then sleep
        // through the notification.
        done->store(true);
      }
      state->changed.notify_all();
    });
    workers_.push_back(Worker{std::move(name), std::move(thread), std::move(done)});
  }
  for (std::thread& t : finished) t.join();
}

void WorkerSet::request_stop() {
  {
    std::lock_guard hold(state_->mutex);
    state_->stop = true;
  }
  state_->changed.notify_all();
}

bool WorkerSet::stopping() const {
  std::lock_guard hold(state_->mutex);
  return state_->stop || stop_requested();
}

bool WorkerSet::wait(double seconds) const {
  const SteadyClock::time_point deadline = steady_after(seconds);
  std::unique_lock lock(state_->mutex);
  for (;;) {
    if (state_->stop || stop_requested()) return false;
    const SteadyClock::time_point now = SteadyClock::now();
    if (now >= deadline) return true;
    // With wait(0.12) and no stop, the sleeps are about 50, 50 and 20 ms. A notification from a
    // finishing worker only causes another look.
    state_->changed.wait_until(lock, std::min(deadline, now + kStopSlice));
  }
}

std::vector<std::string> WorkerSet::join(double seconds) {
  const SteadyClock::time_point deadline = steady_after(seconds);
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::thread> finished;
  std::vector<Worker> left;
  {
    std::unique_lock lock(state_->mutex);
    // A worker that joins its own set cannot wait for itself: it is let go and ends on return.
    auto still_running = [&] {
      return std::any_of(workers_.begin(), workers_.end(), [&](const Worker& w) {
        return !w.done->load() && w.thread.get_id() != self;
      });
    };
    state_->changed.wait_until(lock, deadline, [&] { return !still_running(); });
    join_finished_locked(finished);
    // What remains has not finished; taking it out leaves the set empty and ready for new workers.
    left = std::move(workers_);
    workers_.clear();
  }
  for (std::thread& t : finished) t.join();
  std::vector<std::string> names;
  for (Worker& w : left) {
    // The calling worker is not reported, but it joins the abandoned list with its real flag, so a
    // later abandonment can join it.
    if (w.thread.get_id() != self) names.push_back(w.name);
    abandon(std::move(w.thread), std::move(w.done));
  }
  if (!names.empty()) {
    say(owner_ + ": left " + std::to_string(names.size()) + " thread(s) running after " +
        format_decimal(seconds) + " s: " + joined(names) + " - they end by themselves");
  }
  return names;
}

std::vector<std::string> WorkerSet::running() const {
  std::lock_guard hold(state_->mutex);
  std::vector<std::string> names;
  for (const Worker& w : workers_) {
    if (!w.done->load()) names.push_back(w.name);
  }
  return names;
}

// A given clock is kept by reference and must outlive the scheduler.
Scheduler::Scheduler(std::string owner, const Clock* clock)
    : owner_(std::move(owner)), clock_(clock != nullptr ? *clock : system_clock()) {}

Scheduler::~Scheduler() { stop(); }

Scheduler::TaskId Scheduler::at(double time, std::string name, std::function<void()> work) {
  std::lock_guard hold(mutex_);
  if (stop_) return 0;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  // Ids start at 1, which leaves 0 free to mean that nothing was scheduled.
  const TaskId id = next_id_++;
  tasks_.emplace(id, Task{time, std::move(name), std::move(work)});
  // A multimap keeps equal keys in insertion order, so tasks due at the same time run in the order
  // they were added.
  order_.emplace(time, id);
  wake_.notify_all();
  return id;
}

Scheduler::TaskId Scheduler::after(double seconds, std::string name, std::function<void()> work) {
  // A negative delay counts as zero: after(-5) is due now.
  return at(clock_.monotonic() + std::max(0.0, seconds), std::move(name), std::move(work));
}

bool Scheduler::cancel(TaskId id) {
  std::lock_guard hold(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  // Several tasks can share a due time, so the id picks the entry; erasing the whole range would
  // strand the others in tasks_.
  auto range = order_.equal_range(it->second.due);
  for (auto o = range.first; o != range.second; ++o) {
    if (o->second == id) {
      order_.erase(o);
      break;
    }
  }
  tasks_.erase(it);
  wake_.notify_all();
  return true;
}

void Scheduler::poke() {
  std::lock_guard hold(mutex_);
  wake_.notify_all();
}

std::vector<std::string> Scheduler::clear() {
  std::vector<std::string> dropped;
  {
    std::lock_guard hold(mutex_);
    for (const auto& [due, id] : order_) dropped.push_back(tasks_.at(id).name);
    order_.clear();
    tasks_.clear();
  }
  wake_.notify_all();
  if (!dropped.empty()) {
    say(owner_ + ": dropped " + std::to_string(dropped.size()) +
        " task(s) not yet due: " + joined(dropped));
  }
  return dropped;
}

void Scheduler::stop() {
  {
    std::lock_guard hold(mutex_);
    // Set before clear() so that no task can slip in after the drop. clear() locks the mutex
    // itself, so the lock is released first.
    stop_ = true;
  }
  clear();
  std::thread thread;
  {
    std::lock_guard hold(mutex_);
    // Moving the thread out lets a second stop() find nothing to join, and joining without the
    // mutex lets a running task finish calls that need it.
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  // A task that stops its own scheduler cannot wait for itself.
  if (thread.get_id() == std::this_thread::get_id()) {
    abandon(std::move(thread), std::make_shared<std::atomic<bool>>(false));
  } else {
    thread.join();
  }
}

std::size_t Scheduler::pending() const {
  std::lock_guard hold(mutex_);
  return tasks_.size();
}

void Scheduler::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (order_.empty()) {
      // at() and stop() change the state under the mutex before notifying, so a wake-up cannot
      // fall between the check and this wait.
      wake_.wait(lock);
      continue;
    }
    const double now = clock_.monotonic();
    auto first = order_.begin();
    if (first->first > now) {
      // A task 0.1 s away waits 0.1 s; one 5 s away waits 0.25 s and looks again, because clock_
      // need not advance with the real time that wait_for uses.
      const double slice = std::min(first->first - now, kSchedulerSlice);
      wake_.wait_for(lock, std::chrono::duration<double>(slice));
      continue;
    }
    // Extracting removes the task before it runs, so cancel() returns false from here on, while
    // the node keeps its name and work alive. The mutex is then released so that the work may
    // itself call at() or cancel().
    auto task = tasks_.extract(first->second);
    order_.erase(first);
    lock.unlock();
    Task& t = task.mapped();
    try {
      t.work();
    } catch (const std::exception& e) {
      print_trace(t.name, e);
    } catch (...) {
      print_current_trace(t.name);
    }
    lock.lock();
  }
}

}  // namespace halvane
