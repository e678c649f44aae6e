// Timed waits that can be stopped, and the identity of the main-loop thread.
//
// wait_sec(seconds) suspends the calling activity: on a worker thread it blocks that thread;
// on the main-loop thread it keeps the main loop cycling (through the pump that the main loop
// thread was marked with) until the time has passed, so blocks keep being read and queued page
// calls keep running. 0 or less returns at once. Every wait returns early once a stop has been
// requested (orderly exit), so no thread is stuck in a wait when the process ends.
#pragma once

#include <functional>

namespace halvane {

void wait_sec(double seconds);

// Orderly exit: wakes every wait_sec and makes later ones return at once.
void request_stop();
bool stop_requested();
// Tests only: clears a requested stop.
void reset_stop_for_tests();

// The main loop marks its thread with one cycle of its work as the pump. The pump belongs to
// that thread: no other thread sees or runs it. A thread marked without a pump waits plainly.
void mark_main_loop_thread(std::function<void()> pump);
bool on_main_loop_thread();

}  // namespace halvane
