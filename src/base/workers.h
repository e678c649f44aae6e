// Owned threads: a set of named workers, and a scheduler for work due at a later time.
//
// WorkerSet owns every thread it starts. start(name, fn) runs fn on a thread of its own; each
// worker holds its own copies of what it uses (the lambda's captures), so a worker that outlives
// the set (abandoned, below) never touches freed memory. A finished worker is joined at the next
// start, by join(), by the destructor and, for sets that live as long as the process, when it
// ends normally. request_stop() marks the set as stopping and wakes every
// wait() of its workers; a worker that wants to end early checks stopping() or waits through
// wait(), which also ends at the process-wide stop (base/wait.h). join(seconds) waits for the
// running workers up to the deadline and returns the names of those still running: they are
// abandoned knowingly, with one log line naming them, and end by themselves (a call that nothing
// interrupts, such as open() on a hung network share). The destructor requests a stop and joins
// with the grace given at construction. A worker that joins its own set is not waited for.
//
// Scheduler runs timed work on one owned thread instead of a sleeping thread per task:
// at(time, name, fn) runs fn once the clock's monotonic time reaches `time`; cancel(id) drops a
// task not yet started; stop() drops every pending task (naming them in a log line) and joins the
// thread. Tasks run one after another in due order; a task's exception is traced and the thread
// goes on. With a fake clock, poke() makes the thread look at the clock again at once (it also
// looks at least every kSchedulerSlice seconds).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvane {

class Clock;

class WorkerSet {
 public:
  // `owner` names the set in log lines; `grace` is how long the destructor waits.
  explicit WorkerSet(std::string owner, double grace = 2.0);
  ~WorkerSet();
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;

  // Starts `work` on a thread of its own; throws std::system_error when none can be started.
  // An exception out of `work` is traced under `name`.
  void start(std::string name, std::function<void()> work);

  // Marks the set as stopping and wakes its waits. Later starts still run (a stopping set may
  // have to finish a page); they see stopping() at once.
  void request_stop();
  bool stopping() const;
  // Waits up to `seconds`; false when it ended early for a stop (of this set or the process).
  bool wait(double seconds) const;

  // Waits up to `seconds` for the running workers; returns the names of those still running,
  // which are abandoned (one log line names them). Does not request a stop.
  std::vector<std::string> join(double seconds);
  // Names of the workers still running.
  std::vector<std::string> running() const;
  // Joins the workers that have finished (also done at each start and, for every live set, when
  // the process ends normally).
  void join_finished();

 private:
  struct State;
  struct Worker {
    std::string name;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void join_finished_locked(std::vector<std::thread>& finished);

  std::string owner_;
  double grace_;
  std::shared_ptr<State> state_;
  std::vector<Worker> workers_;  // guarded by state_->mutex
};

// Lets a thread that did not stop in time go on alone, with a log line naming it; for an owner
// of a single thread (the capture thread) that cannot wait longer. It ends with the process.
void abandon_thread(const std::string& owner, const std::string& name, std::thread thread);

// A deadline for a join that waits as long as it takes.
inline constexpr double kForever = 365.0 * 86400.0;

inline constexpr double kSchedulerSlice = 0.25;

class Scheduler {
 public:
  using TaskId = std::uint64_t;
  // Times are on clock->monotonic() (the system clock when null).
  explicit Scheduler(std::string owner, const Clock* clock = nullptr);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `work` once the monotonic time reaches `time`. After stop() nothing is scheduled and 0
  // is returned. Throws std::system_error when the thread cannot be started.
  TaskId at(double time, std::string name, std::function<void()> work);
  TaskId after(double seconds, std::string name, std::function<void()> work);
  // Drops a task not yet started; false when it has started, run or is unknown.
  bool cancel(TaskId id);
  // Looks at the clock again at once.
  void poke();
  // Drops the pending tasks, naming them in a log line, and returns their names; later tasks
  // are taken as before.
  std::vector<std::string> clear();
  // Drops the pending tasks (as clear() does), waits for a running one and joins the thread.
  void stop();
  std::size_t pending() const;

 private:
  struct Task {
    double due;
    std::string name;
    std::function<void()> work;
  };
  void run();

  std::string owner_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<double, TaskId> order_;
  std::map<TaskId, Task> tasks_;
  TaskId next_id_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace halvane
